/*
 * Runs one program by fork and exec, collects what it writes, and turns its end into an exit
 * status; a failed start or a passed limit becomes an error. Run finds the file with LookPath
 * along SearchPath, forks, and learns over a close-on-exec pipe whether the exec worked. It then
 * hands the two output pipes to Collect, which watches for the program's end or the deadline. The
 * flag `reaped` passes between the two so that the child is waited for once: a second waitpid
 * could not return its status.
 */
#include "main/service/command_runner.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace main_service {
namespace {

// More output than any status report; the rest is read and dropped so the
// program never blocks on a full pipe.
constexpr std::size_t kOutputCap = 1 << 20;

std::string Describe(std::string_view program, const std::vector<std::string>& args) {
  std::string text(program);
  for (const auto& a : args) text.append(" ").append(a);
  return text;
}

commons::Error SystemError(std::string_view what, int err) {
  return commons::Error(fmt::format("{}: {}", what, std::strerror(err)));
}

// Closes its descriptor on every way out of Run, so an early error return leaks none. Copying is
// deleted because a second close could hit a number the process has reused since.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

class SystemRunner final : public CommandRunner {
 public:
  explicit SystemRunner(std::chrono::milliseconds limit) : limit_(limit) {}

  commons::Result<CommandOutput> Run(std::string_view program,
                                     const std::vector<std::string>& args) override {
    const std::string described = Describe(program, args);
    // execve does no search of its own, and searching in the child would allocate memory, so the
    // path is settled before the fork.
    auto found = LookPath(program, SearchPath());
    if (!found) {
      return commons::Fail(
          fmt::format("command [{}] failed: {} not found in the search path", described, program));
    }

    // Everything the child needs is prepared before fork: between fork and
    // exec only async-signal-safe calls are allowed.
    std::vector<std::string> words;
    words.reserve(args.size() + 1);
    // The program sees the name as the caller gave it in argv[0]; the path found goes to execve
    // alone.
    words.emplace_back(program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    // These pointers lead into `words`, which must stay unchanged from here until the exec.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(SystemError("pipe", errno));
    Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(SystemError("pipe", errno));
    Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
    Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null_in.get() < 0) return std::unexpected(SystemError("open /dev/null", errno));
    // Closed by a successful exec; otherwise carries the exec's errno.
    int exec_pipe[2];
    if (::pipe2(exec_pipe, O_CLOEXEC) != 0) return std::unexpected(SystemError("pipe", errno));
    Fd exec_read(exec_pipe[0]), exec_write(exec_pipe[1]);

    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(SystemError("fork", errno));
    if (pid == 0) {
      // Own process group, so a time-out also reaches what the tool started.
      ::setpgid(0, 0);
      // Blocked and ignored signals stay so across an exec. Without this reset the tool would
      // inherit whatever the calling thread blocks.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      // The copies made by dup2 lack close-on-exec, so 0, 1 and 2 survive the exec while the pipe
      // ends they came from close.
      if (::dup2(null_in.get(), 0) < 0 || ::dup2(out_write.get(), 1) < 0 ||
          ::dup2(err_write.get(), 2) < 0) {
        ::_exit(127);
      }
      ::execve(found->c_str(), argv.data(), environ);
      const int err = errno;
      [[maybe_unused]] ssize_t ignored = ::write(exec_write.get(), &err, sizeof err);
      ::_exit(127);
    }
    ::setpgid(pid, pid);
    // If the parent kept these write ends, the read below would never see exec_pipe end after a
    // good exec, and the output pipes would never report their end.
    out_write.Close();
    err_write.Close();
    exec_write.Close();
    int exec_errno = 0;
    ssize_t got;
    // Blocks until the child's exec: 0 bytes mean that it worked, a whole int is its errno. The
    // time limit is not running yet; Collect starts it.
    while ((got = ::read(exec_read.get(), &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof exec_errno)) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return commons::Fail(
          fmt::format("command [{}] failed: {}", described, std::strerror(exec_errno)));
    }

    CommandOutput result;
    int status = 0;
    bool reaped = false;
    const bool finished = Collect(pid, out_read, err_read, result, status, reaped);
    if (!finished) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
    // Collect returns true only once the program is reaped, so this wait follows a time-out, after
    // the kill, and keeps the child from staying a zombie.
    if (!reaped) {
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (!finished) {
      return commons::Fail(
          fmt::format("command [{}] failed: did not end within {} ms", described, limit_.count()));
    }
    if (WIFEXITED(status)) {
      result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      // A program ended by SIGKILL (9) reports 137, as a shell would show it.
      result.exit_status = 128 + WTERMSIG(status);
    }
    return result;
  }

 private:
  // Reads both pipes until both are closed, or until the program has ended
  // and what it wrote has been drained (something it left running in the
  // background may hold the pipes open). False when the time limit passes
  // first; `status` is filled once the program has ended.
  bool Collect(pid_t pid, Fd& out, Fd& err, CommandOutput& result, int& status, bool& reaped) {
    const auto deadline = std::chrono::steady_clock::now() + limit_;
    Fd* streams[2] = {&out, &err};
    std::string* sinks[2] = {&result.output, &result.errors};
    // drain reads until the pipe is empty, which on a blocking descriptor would hang past the
    // deadline.
    for (Fd* f : streams) ::fcntl(f->get(), F_SETFL, ::fcntl(f->get(), F_GETFL) | O_NONBLOCK);
    auto drain = [&](int i) {
      char buf[8192];
      // Bounded, so an endless writer cannot keep us from the deadline.
      for (int reads = 0; reads < 128 && streams[i]->get() >= 0; ++reads) {
        const ssize_t got = ::read(streams[i]->get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (got <= 0) {
          streams[i]->Close();
          return;
        }
        // With 1,048,000 bytes stored, room is 576: a read of 8192 adds 576 bytes, and later reads
        // add none but still empty the pipe.
        const std::size_t room = kOutputCap - std::min(kOutputCap, sinks[i]->size());
        sinks[i]->append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
      }
    };
    while (true) {
      // Asked before the deadline is checked, so a program that has just ended counts as finished.
      // Both pipes closing does not end the loop, since a program may close its output and run on.
      if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) reaped = true;
      if (reaped) {
        drain(0);
        drain(1);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // Wake up now and then to notice that the program has ended.
      pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
      const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 20)));
      for (int i = 0; i < 2 && n > 0; ++i) {
        // A closed stream has fd -1, which poll skips. Any event leads to drain, as a hang-up
        // without data is how the end of a stream shows.
        if (fds[i].fd >= 0 && fds[i].revents != 0) drain(i);
      }
    }
  }

  std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<CommandRunner> NewSystemRunner(std::chrono::milliseconds limit) {
  return std::make_shared<SystemRunner>(limit);
}

std::optional<std::string> LookPath(std::string_view name, std::string_view search_path) {
  auto executable = [](const std::string& path) {
    struct stat st;
    // Any of the three execute bits will do, and directories, which usually carry them too, are
    // ruled out by S_ISREG.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (executable(path)) return path;
    return std::nullopt;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = search_path.find(':', start);
    std::string_view dir = search_path.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // An empty entry means the current directory: "/sbin::/bin" tries /sbin, then ".", then /bin.
    // An empty search path therefore tries "." alone.
    std::string path = dir.empty() ? std::string(".") : std::string(dir);
    path.append("/").append(name);
    if (executable(path)) return path;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

std::string SearchPath() {
  // The fallback serves an unset PATH only; one set to an empty string is returned as it is.
  if (const char* path = std::getenv("PATH")) return path;
  return "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
}

}  // namespace main_service
