// The start banner, printed before every other output of a start.
#pragma once

#include <cstdio>
#include <string>

namespace main_unit {

inline constexpr const char* kVersion = "1.0.0";
inline constexpr const char* kHomePage = "https://nimbrel.example.net/probe";

std::string Banner();
void PrintBanner(std::FILE* out);

}  // namespace main_unit
