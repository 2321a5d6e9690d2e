// Running the init system's tools. The controller only ever asks for a
// program by name with separate argument words; tests substitute a runner
// that records the calls and answers with the output they choose.
#pragma once

#include <chrono>
#include <memory>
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

// The runner of the real system, a front end to commons::RunProcess: the
// program found along commons::SearchPath() (no shell), standard input from
// /dev/null, both output streams collected (each up to 1 MiB),
// the program and its process group killed once `limit` has passed.
std::shared_ptr<CommandRunner> NewSystemRunner(
    std::chrono::milliseconds limit = kDefaultCommandLimit);

}  // namespace main_unit::service
