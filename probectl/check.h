// probectl check: loads what the agent loads at its start, the way it loads
// it, and reports every problem on a line of its own.
#pragma once

#include <cstdio>

#include "probectl/command_line.h"

namespace probectl {

// Prints the findings and a count; returns 0 without errors, 1 with errors.
// Reads only; writes nothing anywhere.
int RunCheck(const Options& options, std::FILE* out);

}  // namespace probectl
