// Whole numbers written in decimal: the digits of a file, an environment
// variable or a tool's output, with nothing around them.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace commons {

// The value of `text` when it is a decimal number of type T and nothing
// else: no sign for unsigned types, no white space, no trailing bytes, in
// range. Empty text is no number.
template <class T>
std::optional<T> ParseDecimal(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace commons
