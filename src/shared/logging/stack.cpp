// Stack traces for log entries, taken in a short-lived copy of the process so
// that the symbol tables never stay resident in the agent.
#include "shared/logging/internal/stack.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <cerrno>
#include <string_view>

#include "commons/fd.h"

namespace shared::logging {
namespace {

std::string Describe(const boost::stacktrace::stacktrace& trace) {
  std::string out;
  bool inside_logger = true;
  for (const auto& frame : trace) {
    std::string name = frame.name();
    // The logger's frames sit on top however much of it was inlined; they are
    // recognised by their namespace.
    if (inside_logger && std::string_view(name).starts_with("shared::logging::")) continue;
    inside_logger = false;
    std::string file = frame.source_file();
    if (!out.empty()) out += '\n';
    out += name.empty() ? "??" : name;
    out += "\n\t";
    out += file.empty() ? "??" : file;
    out += ':';
    out += std::to_string(frame.source_line());
  }
  return out;
}

}  // namespace

// Walking and naming the frames reads the unwind tables and loads the symbol
// and line tables of the agent and its libraries: tens of megabytes that
// would stay with the process for good. A short-lived copy of the process,
// whose stack is this one's, does both and hands the text back; only when no
// copy can be made is it done here.
std::string CaptureStack() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Describe(boost::stacktrace::stacktrace(0, 128));
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return Describe(boost::stacktrace::stacktrace(0, 128));
  }
  if (pid == 0) {
    ::close(fds[0]);
    commons::WriteAll(fds[1], Describe(boost::stacktrace::stacktrace(0, 128)));
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

}  // namespace shared::logging
