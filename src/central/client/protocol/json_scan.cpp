// The strict JSON scanner under the message readers. It validates as it reads
// and names the first fault, since every message comes from the network.
#include "central/client/protocol/internal/json_scan.h"

#include <fmt/format.h>

#include <limits>

#include "commons/ascii.h"
#include "commons/utf8.h"
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace central::client::protocol::internal {
namespace {

// Walks JSON text with one cursor: a scan step starts on the first byte of its token and, on
// success, leaves the cursor just behind it. RawValue checks a whole nested value through
// ScanScalar and ScanString without decoding it and returns a view of the input, while String,
// Unsigned and Signed deliver decoded values. ScanString serves both ways; it leaps over ordinary
// bytes with PlainRun and treats the rest singly. Steps that fail with SyntaxError must first put
// the cursor on the offending byte, because the message is built from it.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Has to agree with the SSE2 test in PlainRun, which leaves its last few bytes to this one; both
// let 0x7f through as plain.
bool Plain(unsigned char c) { return c != '"' && c != '\\' && c >= 0x20 && c < 0x80; }

// Bytes outside printable ASCII appear in hex, so a line feed shows as '\x0a' and cannot split the
// message. The unsigned cast keeps bytes from 0x80 on from turning negative.
std::string ShowChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) {
    if (c == '\'') return "'\\''";
    return fmt::format("'{}'", c);
  }
  return fmt::format("'\\x{:02x}'", u);
}

}  // namespace

// Sixteen bytes at a time where the processor has SSE2 (every x86-64 does),
// one at a time elsewhere.
size_t PlainRun(const char* p, const char* end) {
  const char* const start = p;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  // Each load reads 16 bytes, so the loop stops when fewer remain and the scalar loop finishes the
  // tail. The load is the unaligned kind because a run may start at any offset.
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed, bytes from 0x80 on are negative: below 0x20 catches both.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    // One bit per byte, the lowest for the first: if the block starts with ab" the lowest set bit
    // is bit 2, so two more bytes are plain. The zero test must precede __builtin_ctz, which is
    // undefined for 0.
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return static_cast<size_t>(p - start) + static_cast<size_t>(__builtin_ctz(mask));
    p += 16;
  }
#endif
  while (p < end && Plain(static_cast<unsigned char>(*p))) ++p;
  return static_cast<size_t>(p - start);
}

std::string_view KindName(char c) {
  switch (c) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    // Any other byte counts as a number, which holds only for a valid value; callers therefore run
    // SkipValue first and report its error instead.
    default:
      return "number";
  }
}

std::unexpected<commons::Error> Scanner::SyntaxError(std::string_view what) const {
  // At the end there is no byte to show, so the context is dropped for a fixed text; this check
  // also guards the read of in_[pos_].
  if (AtEnd()) return commons::Fail("unexpected end of JSON input");
  return commons::Fail(
      fmt::format("invalid character {} {} (offset {})", ShowChar(in_[pos_]), what, pos_));
}

std::unexpected<commons::Error> Scanner::TypeError(std::string_view member, std::string_view want) {
  const size_t at = pos_;
  // The offset and first byte are taken before SkipValue moves the cursor past the value.
  const char c = Peek();
  // A syntax error inside the value takes precedence over its kind.
  if (auto st = SkipValue(); !st) return std::unexpected(st.error());
  return commons::Fail(fmt::format("cannot read {} into \"{}\": expected {} (offset {})",
                                   KindName(c), member, want, at));
}

commons::Status Scanner::ExpectEnd() {
  SkipSpace();
  if (!AtEnd()) return SyntaxError("after top-level value");
  return {};
}

commons::Status Scanner::ScanLiteral(std::string_view word) {
  // Comparing byte by byte leaves the cursor on the first mismatch: for "trux" the error names the
  // x at offset 3.
  for (char w : word) {
    if (AtEnd() || in_[pos_] != w) return SyntaxError("in literal");
    ++pos_;
  }
  return {};
}

commons::Status Scanner::ScanNumber() {
  if (in_[pos_] == '-') ++pos_;
  if (AtEnd()) return SyntaxError("in numeric literal");
  // A leading zero stands alone. For 012 the scan ends after the 0, and the caller then rejects
  // the 1 as an unexpected character.
  if (in_[pos_] == '0') {
    ++pos_;
  } else if (commons::AsciiDigit(in_[pos_])) {
    while (pos_ < in_.size() && commons::AsciiDigit(in_[pos_])) ++pos_;
  } else {
    return SyntaxError("in numeric literal");
  }
  if (pos_ < in_.size() && in_[pos_] == '.') {
    ++pos_;
    if (AtEnd() || !commons::AsciiDigit(in_[pos_]))
      return SyntaxError("after decimal point in numeric literal");
    while (pos_ < in_.size() && commons::AsciiDigit(in_[pos_])) ++pos_;
  }
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (AtEnd() || !commons::AsciiDigit(in_[pos_]))
      return SyntaxError("in exponent of numeric literal");
    while (pos_ < in_.size() && commons::AsciiDigit(in_[pos_])) ++pos_;
  }
  return {};
}

commons::Status Scanner::ScanString(std::string* out) {
  ++pos_;  // the opening quotation mark
  for (;;) {
    const size_t start = pos_;
    pos_ += PlainRun(in_.data() + pos_, in_.data() + in_.size());
    // A null `out` means validate only. Otherwise the plain run is copied in one piece, before any
    // check can fail, so a failed read leaves the decoded part in `out`.
    if (out != nullptr && pos_ > start) out->append(in_.data() + start, pos_ - start);
    if (AtEnd()) return SyntaxError("in string literal");
    const auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    // JSON allows control characters in a string only as escapes, so a raw line feed or tab ends
    // the read here.
    if (c < 0x20) return SyntaxError("in string literal");
    if (c >= 0x80) {
      // A length of 0 marks a malformed sequence; a good one is copied unchanged and skipped
      // whole.
      const size_t n = commons::Utf8SequenceLength(in_, pos_);
      if (n == 0) {
        return commons::Fail(fmt::format("invalid UTF-8 in string literal (offset {})", pos_));
      }
      if (out != nullptr) out->append(in_.data() + pos_, n);
      pos_ += n;
      continue;
    }
    // A backslash escape.
    ++pos_;
    if (AtEnd()) return SyntaxError("in string escape code");
    const char e = in_[pos_++];
    char plain = 0;
    switch (e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        // The switch already consumed the byte; step back so that the error names it.
        --pos_;
        return SyntaxError("in string escape code");
    }
    if (plain != 0) {
      if (out != nullptr) *out += plain;
      continue;
    }
    // Moves the cursor only when all four digits are good, so a failure leaves it on the first
    // digit position.
    const auto hex4 = [&](uint32_t& v) -> bool {
      if (in_.size() - pos_ < 4) return false;
      v = 0;
      for (int k = 0; k < 4; ++k) {
        const int h = HexValue(in_[pos_ + k]);
        if (h < 0) return false;
        v = (v << 4) | static_cast<uint32_t>(h);
      }
      pos_ += 4;
      return true;
    };
    uint32_t cp = 0;
    if (!hex4(cp)) {
      while (pos_ < in_.size() && HexValue(in_[pos_]) >= 0) ++pos_;
      return SyntaxError("in \\u hexadecimal character escape");
    }
    if (cp >= 0xd800 && cp < 0xdc00) {
      // A high surrogate pairs with a following low one; alone it reads as
      // the replacement character.
      uint32_t low = 0;
      const size_t save = pos_;
      if (in_.substr(pos_, 2) == "\\u") {
        pos_ += 2;
        if (hex4(low) && low >= 0xdc00 && low < 0xe000) {
          cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
        } else {
          pos_ = save;
          cp = 0xfffd;
        }
      } else {
        cp = 0xfffd;
      }
    } else if (cp >= 0xdc00 && cp < 0xe000) {
      cp = 0xfffd;
    }
    if (out != nullptr) commons::AppendUtf8(*out, cp);
  }
}

commons::Status Scanner::ScanScalar() {
  switch (in_[pos_]) {
    case '"':
      return ScanString(nullptr);
    case 't':
      return ScanLiteral("true");
    case 'f':
      return ScanLiteral("false");
    case 'n':
      return ScanLiteral("null");
    default:
      if (in_[pos_] == '-' || commons::AsciiDigit(in_[pos_])) return ScanNumber();
      return SyntaxError("looking for beginning of value");
  }
}

commons::Result<std::string_view> Scanner::MemberName() {
  // Names without escapes are viewed in place; the rest are decoded.
  const size_t start = pos_ + 1;
  // The cursor has not moved yet, so a name with an escape, a non-ASCII byte or a fault can be
  // rescanned from its quotation mark by ScanString.
  const size_t i = start + PlainRun(in_.data() + start, in_.data() + in_.size());
  if (i < in_.size() && in_[i] == '"') {
    pos_ = i + 1;
    return in_.substr(start, i - start);
  }
  name_.clear();
  if (auto st = ScanString(&name_); !st) return std::unexpected(st.error());
  // This view lasts until the next name that needs decoding, also one in a nested object read with
  // the same scanner. A callback must finish with the name before it reads such a value.
  return std::string_view(name_);
}

// Iterative, so that deep nesting costs heap, not stack.
commons::Result<std::string_view> Scanner::RawValue() {
  SkipSpace();
  const size_t start = pos_;
  // Holds the opening bracket of each container still open. For {"a":[1,2]} it grows to "{[", then
  // ] and } pop it back to empty.
  std::string stack;
  for (;;) {
    // A value is expected here.
    if (Peek() == '\0' && AtEnd()) return SyntaxError("looking for beginning of value");
    const char c = in_[pos_];
    if (c == '{' || c == '[') {
      ++pos_;
      const char close = c == '{' ? '}' : ']';
      if (Peek() == close) {
        ++pos_;
      } else {
        // Only a container with contents is pushed; an empty one is already a finished value. For
        // an object the first key is consumed here, so that the outer loop always starts at a
        // value.
        stack += c;
        if (c == '{') {
          if (Peek() != '"') return SyntaxError("looking for beginning of object key string");
          if (auto st = ScanString(nullptr); !st) return std::unexpected(st.error());
          if (auto st = Expect(':', "after object key"); !st) return std::unexpected(st.error());
        }
        SkipSpace();
        continue;
      }
    } else {
      if (auto st = ScanScalar(); !st) return std::unexpected(st.error());
    }
    // After a value: close containers or move on to the next element.
    for (;;) {
      // Tested before Peek, so white space behind the value stays out of the returned text.
      if (stack.empty()) return in_.substr(start, pos_ - start);
      const char n = Peek();
      const char open = stack.back();
      if (n == ',') {
        ++pos_;
        if (open == '{') {
          if (Peek() != '"') return SyntaxError("looking for beginning of object key string");
          if (auto st = ScanString(nullptr); !st) return std::unexpected(st.error());
          if (auto st = Expect(':', "after object key"); !st) return std::unexpected(st.error());
        }
        SkipSpace();
        // Back to the outer loop, which demands a value: [1,] fails there at the bracket, while
        // {"a":1,} already failed above for want of a key.
        break;
      }
      if ((open == '{' && n == '}') || (open == '[' && n == ']')) {
        ++pos_;
        stack.pop_back();
        continue;
      }
      return SyntaxError(open == '{' ? "after object key:value pair" : "after array element");
    }
  }
}

commons::Status Scanner::String(std::string& out) {
  out.clear();
  return ScanString(&out);
}

commons::Result<std::string_view> Scanner::NumberText(std::string_view member,
                                                      std::string_view want) {
  const char c = Peek();
  // A value of another kind becomes a type error, unless it is itself malformed.
  if (c != '-' && !commons::AsciiDigit(c)) return TypeError(member, want);
  const size_t start = pos_;
  if (auto st = ScanNumber(); !st) return std::unexpected(st.error());
  return in_.substr(start, pos_ - start);
}

commons::Status Scanner::Unsigned(std::string_view member, uint64_t& out) {
  const size_t at = pos_;
  auto text = NumberText(member, "an unsigned 64-bit integer");
  if (!text) return std::unexpected(text.error());
  const auto bad = [&] {
    return commons::Fail(fmt::format(
        "cannot read number {} into \"{}\": expected an unsigned 64-bit integer (offset {})", *text,
        member, at));
  };
  uint64_t v = 0;
  for (char d : *text) {
    // The text may hold a sign, a point or an exponent, all valid JSON; -1, 1.0 and 1e3 are
    // refused here, even where the value is whole.
    if (!commons::AsciiDigit(d)) return bad();
    const uint64_t digit = static_cast<uint64_t>(d - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. At v =
    // 1844674407370955161 a final 5 gives the maximum, while a 6 lowers the limit to ...160 and
    // fails.
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return bad();
    v = v * 10 + digit;
  }
  out = v;
  return {};
}

commons::Status Scanner::Signed(std::string_view member, int64_t& out) {
  const size_t at = pos_;
  auto text = NumberText(member, "a signed 64-bit integer");
  if (!text) return std::unexpected(text.error());
  const auto bad = [&] {
    return commons::Fail(fmt::format(
        "cannot read number {} into \"{}\": expected a signed 64-bit integer (offset {})", *text,
        member, at));
  };
  std::string_view digits = *text;
  const bool negative = !digits.empty() && digits[0] == '-';
  if (negative) digits.remove_prefix(1);
  // Accumulate as a negative number so that the minimum fits.
  int64_t v = 0;
  for (char d : digits) {
    if (!commons::AsciiDigit(d)) return bad();
    const int64_t digit = d - '0';
    // The same test towards the minimum: at v = -922337203685477580 a digit 8 reaches it exactly,
    // and a 9 fails.
    if (v < (std::numeric_limits<int64_t>::min() + digit) / 10) return bad();
    v = v * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so 9223372036854775808 without a sign is refused
    // before the negation could overflow.
    if (v == std::numeric_limits<int64_t>::min()) return bad();
    v = -v;
  }
  out = v;
  return {};
}

}  // namespace central::client::protocol::internal
