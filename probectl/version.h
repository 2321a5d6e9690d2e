// probectl version: the program's version, the libraries linked in and the
// compiler that built it.
#pragma once

#include <string>

namespace probectl {

// One "name version" per line.
std::string VersionText();

}  // namespace probectl
