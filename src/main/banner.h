// The start banner, printed before every other output of a start.
#pragma once

#include <string>

namespace main_unit {

inline constexpr const char* kHomePage = "https://nimbrel.example.net/probe";

std::string Banner();
// Writes the banner to `fd`, a standard stream: a stream that takes nothing
// for a while loses it rather than holding the start. Where `fd` is the
// journal, every line carries the info priority.
void PrintBanner(int fd);

}  // namespace main_unit
