// Runs a program directly (no shell) and collects what it writes, for
// gateway discovery: a front end to commons::RunProcess that reports
// failures in this unit's texts.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commons/error.h"

namespace shared::util::net::gateway {

struct Command {
  // A name without "/" is looked up along the process's search path
  // (commons::SearchPath).
  std::string program;
  std::vector<std::string> args;
  // Set in a copy of the process environment, replacing entries of the same
  // name; everything else is inherited unchanged.
  std::vector<std::pair<std::string, std::string>> env;
  // Without a limit the program runs to its end.
  std::optional<std::chrono::milliseconds> timeout;
  // Standard error into the same buffer, in the order written; otherwise it
  // goes to /dev/null.
  bool combine_stderr = true;
};

// Runs `command` to its end with stdin on /dev/null and returns its output.
// Fails with `exec: "NAME": executable file not found in $PATH` when the
// program is not found, "exit status N" for a non-zero status,
// "signal: NAME" when a signal ended it, commons::ErrDeadlineExceeded()
// when it outlived its limit, and `exec: "NAME": output longer than N bytes`
// when it wrote more than commons::kHostReadLimit (in the last two cases it
// is killed with its process group).
commons::Result<std::string> RunCommand(const Command& command);

}  // namespace shared::util::net::gateway
