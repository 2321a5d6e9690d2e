/*
 * Runs a program to its end and returns what it wrote to standard output, with standard error
 * mixed in on request, or an error when it cannot start, runs out of time or ends unsuccessfully.
 * RunCommand resolves the program, merges the environment, spawns the child with its output on a
 * pipe, drains that pipe and only then collects the exit status. Draining comes first because a
 * child facing a full pipe would block and never exit. Nothing is kept between calls.
 */
#include "shared/util/net/gateway/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "commons/context.h"

namespace shared::util::net::gateway {
namespace {

using Clock = std::chrono::steady_clock;

// Any execute bit counts, even one that does not apply to this user, so starting the file can
// still fail.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Searches this process's own PATH; one set in the command's overrides reaches the child but does
// not affect the search.
commons::Result<std::string> LookPath(const std::string& program) {
  const auto notFound = [&] {
    return commons::Fail("exec: \"" + program + "\": executable file not found in $PATH");
  };
  if (program.empty()) return notFound();
  // A path is used as given; starting it reports what is wrong with it.
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return notFound();
  std::string_view rest(path);
  while (true) {
    const size_t colon = rest.find(':');
    // Without a further colon the count is npos and the whole rest is taken. "/bin::/opt" gives
    // "/bin", then an empty entry, then "/opt".
    std::string candidate(rest.substr(0, colon));
    if (candidate.empty()) candidate = ".";  // an empty entry means the working directory
    candidate.append("/").append(program);
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return notFound();
}

// Overrides replace inherited variables in place, and names not inherited follow at the end: A=1,
// B=2 with overrides B=3, C=4 gives A=1, B=3, C=4.
std::vector<std::string> BuildEnvironment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  std::vector<bool> placed(overrides.size(), false);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (size_t i = 0; i < overrides.size(); ++i) {
      if (overrides[i].first != name) continue;
      if (!placed[i]) env.push_back(overrides[i].first + "=" + overrides[i].second);
      placed[i] = true;  // later duplicates of the name are dropped
      replaced = true;
      break;
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (size_t i = 0; i < overrides.size(); ++i) {
    if (!placed[i]) env.push_back(overrides[i].first + "=" + overrides[i].second);
  }
  return env;
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return "unknown wait status " + std::to_string(status);
}

int WaitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Owns the spawn attributes and file actions so every return path frees them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // A copy would destroy the same actions and attributes twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

commons::Result<std::string> RunCommand(const Command& command) {
  auto path = LookPath(command.program);
  if (!path) return commons::Fail(path.error());

  std::vector<std::string> env = BuildEnvironment(command.env);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  // These pointers lead into the strings of env, which must stay unchanged until the spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> args;
  args.reserve(command.args.size() + 1);
  // The child sees the name as the caller gave it, not the path found.
  args.push_back(command.program);
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps the write end out of programs started by other threads, which would
  // otherwise hold back the end of the output.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return commons::Fail(std::string("pipe: ") + std::strerror(errno));

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, fds[1], 1);
  if (command.combineStderr) {
    posix_spawn_file_actions_adddup2(&setup.actions, fds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
  // Must follow the duplications above, as it closes the pipe's original descriptors in the child.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif
  // The agent blocks its termination signals in the main thread; the child
  // must not inherit that mask or any handlers.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Exec resets caught signals by itself but leaves ignored ones ignored, hence the explicit list.
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (command.timeout) flags |= POSIX_SPAWN_SETPGROUP;  // killed as a group on time-out
  posix_spawnattr_setflags(&setup.attr, flags);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  // Zero makes the child's pid its group number, which the kill on time-out relies on; it has no
  // effect without the group flag.
  posix_spawnattr_setpgroup(&setup.attr, 0);

  pid_t pid = 0;
  const int rc =
      ::posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  ::close(fds[1]);
  // The spawn returns its error number directly instead of through errno.
  if (rc != 0) {
    ::close(fds[0]);
    return commons::Fail("fork/exec " + *path + ": " + std::strerror(rc));
  }

  const bool limited = command.timeout.has_value();
  const Clock::time_point deadline =
      limited ? Clock::now() + *command.timeout : Clock::time_point::max();
  std::string output;
  char buffer[65536];
  bool timedOut = false;
  // The end comes only when every copy of the write end is closed, including those held by the
  // child's own descendants.
  while (true) {
    if (limited) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        timedOut = true;
        break;
      }
      pollfd p{fds[0], POLLIN, 0};
      // The cast above cuts fractions: with 250.6 ms left it yields 250, so one more is added to
      // avoid waking early. Less than a whole millisecond left already counts as time up.
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) continue;  // the loop head decides whether time is up
    }
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;  // the end, or a read error
    }
  }
  ::close(fds[0]);
  int status = 0;
  if (!timedOut && limited) {
    // The output may end before the program does; the limit still holds.
    while (true) {
      // Zero means the child is still running; once it returns the pid, the child is reaped and
      // its status is filled in.
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid || (done < 0 && errno != EINTR)) break;
      if (Clock::now() >= deadline) {
        timedOut = true;
        break;
      }
      ::usleep(1000);
    }
  }
  // Only a limited command gets here, so the group exists. The child is not yet reaped, so its
  // number cannot have passed to another process. Output read so far is discarded.
  if (timedOut) {
    ::kill(-pid, SIGKILL);
    WaitChild(pid);
    return commons::Fail(commons::ErrDeadlineExceeded());
  }
  // With a limit the loop above has already collected the status.
  if (!limited) status = WaitChild(pid);
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    return commons::Fail(DescribeStatus(status));
  return output;
}

}  // namespace shared::util::net::gateway
