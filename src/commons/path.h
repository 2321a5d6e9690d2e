// Lexical path cleaning by path rules, shared by file paths and URL paths.
#pragma once

#include <string>
#include <string_view>

namespace commons {

// Repeated separators and "." elements go, ".." removes the element before
// it (and is dropped at the root), no trailing separator. A path that cleans
// to nothing gives "" (a URL path keeps it so); file paths want "." there.
std::string CleanSegments(std::string_view path);

// File paths by the same rules, where empty gives ".".
std::string CleanPath(std::string_view path);
// Joins the non-empty elements with "/" and cleans; empty when all are.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace commons
