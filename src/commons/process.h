// Running a program directly (no shell) and collecting what it writes: the
// one process runner of the agent, with the lookup of programs along the
// search path. The units that start programs wrap it in their own error
// texts. Every call is self-contained: any thread may run programs, and a
// program started on one thread may be collected on another.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/error.h"

namespace commons {

// Where the program's standard error goes.
enum class ErrorStream {
  kSeparate,   // into ProcessResult::errors
  kMerged,     // into ProcessResult::output, interleaved in the order written
  kDiscarded,  // to /dev/null
};

inline constexpr std::size_t kNoOutputLimit = std::numeric_limits<std::size_t>::max();

struct ProcessRequest {
  // The file to run, taken as it is; LookPath finds one by name.
  std::string path;
  // The program's argv[0]; `path` when empty.
  std::string name;
  std::vector<std::string> args;
  // Set in a copy of this process's environment, replacing entries of the
  // same name; everything else is inherited unchanged.
  std::vector<std::pair<std::string, std::string>> env;
  ErrorStream errors = ErrorStream::kSeparate;
  // Bytes kept of each stream. The rest is still read, so that the program
  // never blocks on a full pipe, and dropped; the result says so.
  std::size_t output_limit = kNoOutputLimit;
  // With this set, a stream that passes the limit ends the run instead: the
  // program runs in a process group of its own, the whole group is killed,
  // and the result holds what was kept, marked truncated. For programs
  // whose whole output is needed and that might never stop writing.
  bool stop_at_limit = false;
  // Without a limit the program runs to its end. With one it runs in a
  // process group of its own, and the whole group is killed when the limit
  // (counted from the start) has passed.
  std::optional<std::chrono::milliseconds> time_limit;
  // After the program has ended, go on reading until every writer of its
  // streams (something it left running in the background, too) has closed
  // them; the time limit still holds. Otherwise the run ends with the
  // program, with what had been written by then.
  bool until_streams_close = false;
};

struct ProcessResult {
  int exit_status = 0;  // as the program exited; 0 when a signal ended it
  int signal = 0;       // the signal that ended it; 0 when it exited
  std::string output;   // standard output (and standard error when merged)
  std::string errors;   // standard error when kept separately
  // A stream wrote more than the output limit; its excess was dropped.
  bool output_truncated = false;
  bool errors_truncated = false;

  bool Succeeded() const { return signal == 0 && exit_status == 0; }
};

// The identity of the error when a program could not be started; such an
// error's message is the system's reason ("No such file or directory").
const Error& ErrCannotStart();

// Runs the program of `request` to its end, with standard input on
// /dev/null, no descriptors above 2, an empty signal mask and default signal
// handlers. A program that ran is a result, whatever its status. Fails with
// an error that Is(ErrCannotStart()) when it could not be started, with
// ErrDeadlineExceeded() when it outlived its time limit (the group killed,
// the program reaped), and with "WHAT: REASON" when the system refused what
// the run needs (a pipe, for instance).
Result<ProcessResult> RunProcess(const ProcessRequest& request);

// A program that StartProcess started and nobody has collected yet: what
// RunProcess does, in two steps, so that a slow program runs while its
// caller does other work. Owned by one thread at a time; it may move to
// another, which then collects it. One never collected is killed (with its
// group, when it has one) and reaped when this is destroyed.
class StartedProcess {
 public:
  StartedProcess(StartedProcess&&) noexcept;
  StartedProcess& operator=(StartedProcess&&) noexcept;
  ~StartedProcess();

  // Reads the program's streams to its end under the request's limits and
  // reaps it; the result and the errors are RunProcess's. The time limit
  // counts from the start. Call once.
  Result<ProcessResult> Finish();
  pid_t pid() const;

 private:
  struct State;
  friend Result<StartedProcess> StartProcess(const ProcessRequest& request);
  explicit StartedProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts the program of `request` as RunProcess does and returns once it
// runs, with nothing of its output read yet (a program that fills a pipe
// waits until Finish reads it). Fails as RunProcess does when the program
// cannot be started.
Result<StartedProcess> StartProcess(const ProcessRequest& request);

// The file the way a shell finds a program: a name holding "/" is taken as
// it is (starting it reports what is wrong with it); otherwise the first
// executable regular file `name` in the directories of `search_path`
// (colon-separated, an empty entry being the working directory). Nothing for
// an empty name or when no directory holds one.
std::optional<std::string> LookPath(std::string_view name, std::string_view search_path);

// This process's search path: PATH, or the usual system directories when
// PATH is not set.
std::string SearchPath();

}  // namespace commons
