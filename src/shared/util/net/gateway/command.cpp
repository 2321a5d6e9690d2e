// The gateway's front end to the process runner: the program found along
// PATH, its output as one text, and failures in the texts this unit reports.
#include "shared/util/net/gateway/command.h"

#include <fmt/format.h>

#include <cctype>
#include <cstring>

#include "commons/limits.h"
#include "commons/process.h"

namespace shared::util::net::gateway {
namespace {

std::string SignalName(int signal) {
  std::string name = ::strsignal(signal);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

}  // namespace

commons::Result<std::string> RunCommand(const Command& command) {
  const auto path = commons::LookPath(command.program, commons::SearchPath());
  if (!path) {
    return commons::Fail("exec: \"" + command.program + "\": executable file not found in $PATH");
  }
  auto run = commons::RunProcess({
      .path = *path,
      .name = command.program,
      .args = command.args,
      .env = command.env,
      .errors =
          command.combine_stderr ? commons::ErrorStream::kMerged : commons::ErrorStream::kDiscarded,
      // A route table fits well within it; a tool that goes on writing is
      // stopped there and counts as failed.
      .output_limit = commons::kHostReadLimit,
      .stop_at_limit = true,
      .time_limit = command.timeout,
      // Like the output of a pipe read to its end: whatever keeps it open
      // keeps the command running.
      .until_streams_close = true,
  });
  if (!run) {
    if (run.error().Is(commons::ErrCannotStart())) {
      return commons::Fail("fork/exec " + *path + ": " + run.error().message());
    }
    return commons::Fail(run.error());
  }
  if (run->output_truncated) {
    return commons::Fail(fmt::format("exec: \"{}\": output longer than {} bytes", command.program,
                                     commons::kHostReadLimit));
  }
  if (run->signal != 0) return commons::Fail("signal: " + SignalName(run->signal));
  if (run->exit_status != 0)
    return commons::Fail("exit status " + std::to_string(run->exit_status));
  return std::move(run->output);
}

}  // namespace shared::util::net::gateway
