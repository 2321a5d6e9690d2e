// Running the init system's tools. The controller only ever asks for a
// program by name with separate argument words; tests substitute a runner
// that records the calls and answers with the output they choose.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"

namespace main_unit::service {

struct CommandOutput {
  // The program's exit status, or 128 plus the signal that ended it.
  int exit_status = 0;
  std::string output;  // standard output
  std::string errors;  // standard error
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs `program`, found along the search path, with `args` as separate
  // words and waits for it. An error means it could not be run or did not
  // end in time; a program that ran and failed reports its exit status.
  virtual commons::Result<CommandOutput> Run(std::string_view program,
                                             const std::vector<std::string>& args) = 0;
};

// How long a tool may run before it is killed: long enough for an init
// system to start or stop a service, short enough that a hanging tool
// cannot hold the agent for good.
inline constexpr std::chrono::milliseconds kDefaultCommandLimit = std::chrono::minutes(2);

// The runner of the real system: PATH lookup, fork and exec (no shell),
// standard input from /dev/null, both output streams collected (each up to
// a bounded size), the program and its process group killed once `limit`
// has passed.
std::shared_ptr<CommandRunner> NewSystemRunner(
    std::chrono::milliseconds limit = kDefaultCommandLimit);

// The first executable regular file named `name` in the directories of
// `search_path` (colon-separated; an empty entry is the working
// directory), the way a shell finds a program. A name holding "/" is taken
// as it is. Nothing when no directory holds one.
std::optional<std::string> LookPath(std::string_view name, std::string_view search_path);

// The process's search path: PATH, or the usual system directories when
// PATH is not set.
std::string SearchPath();

}  // namespace main_unit::service
