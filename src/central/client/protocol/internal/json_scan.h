// The strict JSON scanner behind the message readers. Not part of the unit's
// interface: header.cpp and response.cpp share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commons/ascii.h"
#include "commons/error.h"

namespace central::client::protocol::internal {

// The kind of the value that starts with `c`, for error texts.
std::string_view KindName(char c);

// How many bytes from `p` on, up to `end`, need no second look inside a
// string: no quotation mark, backslash, control character or non-ASCII byte.
size_t PlainRun(const char* p, const char* end);

class Scanner {
 public:
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  explicit Scanner(std::string_view in) : in_(in) {}

  // Inline: the readers call these around every token.
  void SkipSpace() {
    // Compact JSON has none: one comparison rules out all four.
    while (pos_ < in_.size() && static_cast<unsigned char>(in_[pos_]) <= ' ' &&
           IsSpace(in_[pos_])) {
      ++pos_;
    }
  }
  bool AtEnd() const { return pos_ >= in_.size(); }
  // The next byte after white space, or 0 at the end.
  char Peek() {
    SkipSpace();
    return AtEnd() ? '\0' : in_[pos_];
  }
  size_t pos() const { return pos_; }

  // Fails unless only white space is left.
  commons::Status ExpectEnd();
  // Validates one value of any kind and returns its exact text.
  commons::Result<std::string_view> RawValue();
  commons::Status SkipValue() {
    auto raw = RawValue();
    if (!raw) return std::unexpected(raw.error());
    return {};
  }
  // Reads a string value (the cursor is on its quotation mark) into `out`.
  commons::Status String(std::string& out);
  // Reads a literal null when one is next; true when it was.
  bool Null() {
    if (pos_ >= in_.size() || in_[pos_] != 'n' || in_.substr(pos_, 4) != "null") return false;
    pos_ += 4;
    return true;
  }
  // Reads a plain decimal integer: no fraction, no exponent.
  commons::Status Unsigned(std::string_view member, uint64_t& out);
  commons::Status Signed(std::string_view member, int64_t& out);

  // Walks an object (the cursor is on its brace), calling `member` with each
  // member's decoded name; `member` must consume the value.
  template <class F>
  commons::Status Object(F&& member) {
    ++pos_;  // the brace
    if (Peek() == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      if (Peek() != '"') return SyntaxError("looking for beginning of object key string");
      auto name = MemberName();
      if (!name) return std::unexpected(name.error());
      if (auto st = Expect(':', "after object key"); !st) return st;
      SkipSpace();
      if (AtEnd()) return SyntaxError("unexpected end of JSON input");
      if (auto st = member(*name); !st) return st;
      const char c = Peek();
      ++pos_;
      if (c == '}') return {};
      if (c != ',') {
        --pos_;
        return SyntaxError("after object key:value pair");
      }
    }
  }

  commons::Status Expect(char c, std::string_view context) {
    if (Peek() != c) return SyntaxError(context);
    ++pos_;
    return {};
  }

  std::unexpected<commons::Error> SyntaxError(std::string_view what) const;
  // "<member>: expected <want>, found <kind of the next value>".
  std::unexpected<commons::Error> TypeError(std::string_view member, std::string_view want);

 private:
  commons::Result<std::string_view> MemberName();
  commons::Status ScanString(std::string* out);
  commons::Status ScanNumber();
  commons::Status ScanLiteral(std::string_view word);
  commons::Status ScanScalar();
  commons::Result<std::string_view> NumberText(std::string_view member, std::string_view want);

  std::string_view in_;
  size_t pos_ = 0;
  std::string name_;  // scratch for member names with escapes
};

// Picks, for a member name, the index of the key it reads into: the key that
// matches exactly, else the first that matches without regard to letter
// case, else -1.
template <size_t N>
int MatchKey(std::string_view name, const std::string_view (&keys)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (name == keys[i]) return static_cast<int>(i);
  }
  for (size_t i = 0; i < N; ++i) {
    if (commons::EqualFold(name, keys[i])) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace central::client::protocol::internal
