// ASCII letter case: folding and comparing names (header names, document
// keys, schemes) without regard to case. Bytes outside A-Z and a-z, UTF-8
// included, compare as they are.
#pragma once

#include <string>
#include <string_view>

namespace commons {

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

constexpr bool AsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Space, tab, line feed, vertical tab, form feed and carriage return.
constexpr bool AsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
// `text` without the ASCII white space at either end.
std::string_view TrimSpace(std::string_view text);

std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);

// Equal once both are folded to lower case.
bool EqualFold(std::string_view a, std::string_view b);

// Orders as the lower-case forms would order (bytes compared unsigned), for
// maps keyed without regard to case. Transparent: look-ups take any text.
struct FoldLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};

}  // namespace commons
