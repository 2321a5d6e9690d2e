// Forced-included into every clang build. libstdc++ 12's <source_location>
// needs a builtin that clang 14 lacks, so the header is empty there; this
// supplies std::source_location from the older builtins (constexpr, since
// clang 14 rejects a consteval one in default arguments). Compilers with a
// working <source_location> never see it.
#pragma once

#include <version>

#if !defined(__cpp_lib_source_location)
#define _GLIBCXX_SRCLOC 1  // make a later #include <source_location> a no-op

#include <cstdint>

namespace std {

struct source_location {
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION(),
                                           uint_least32_t line = __builtin_LINE(),
                                           uint_least32_t column = __builtin_COLUMN()) noexcept {
    source_location loc;
    loc.file_ = file;
    loc.function_ = function;
    loc.line_ = line;
    loc.column_ = column;
    return loc;
  }

  constexpr source_location() noexcept = default;
  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return column_; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  // A default-made location has empty names, as libstdc++'s has.
  const char* file_ = "";
  const char* function_ = "";
  uint_least32_t line_ = 0;
  uint_least32_t column_ = 0;
};

}  // namespace std

#endif
