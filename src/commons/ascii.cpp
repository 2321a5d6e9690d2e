// ASCII case folding and the comparisons built on it.
#include "commons/ascii.h"

#include <algorithm>

namespace commons {

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  // A char argument picks the constexpr overload from the header, so this is no recursion.
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Sizes go first: std::equal reads as many bytes of `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

bool FoldLess::operator()(std::string_view a, std::string_view b) const {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Where char is signed, a byte such as 0xC3 would otherwise sort before the letters.
    const auto x = static_cast<unsigned char>(AsciiLower(a[i]));
    const auto y = static_cast<unsigned char>(AsciiLower(b[i]));
    if (x != y) return x < y;
  }
  // "Host" sorts before "Hostname"; "HOST" and "host" give false both ways, so a map holds them as
  // one key.
  return a.size() < b.size();
}

// The result points into the caller's bytes and must not outlive them.
std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && AsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && AsciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace commons
