// Runs a program as a test's child with its output streams captured, so that a
// test can wait for a line, signal it and read how it ended.
#include "child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

// Starts a program with its output streams on pipes and lets a test wait for text, send signals
// and collect the exit status. No thread reads in the background: Pump moves bytes from the pipes
// into out_text_ and err_text_, and runs only inside the calls that wait or read. A child that
// fills a pipe therefore blocks until the test makes such a call. status_ is set once the child
// has been reaped, and from then on pid_ must not be signalled or waited for.
extern char** environ;

namespace testsupport {

Child::Child(const std::vector<std::string>& argv, const ChildOptions& options) {
  int out[2], err[2], in[2] = {-1, -1};
  // Close-on-exec keeps these descriptors out of the started program and of other children; a
  // stray write end would hold the stream open after the child ended. The copies dup2 makes on 0,
  // 1 and 2 do not carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (options.stdin_pipe && pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removal comes before the additions, so a name in both unset_env and env ends up set.
  for (const auto& name : options.unset_env) env.erase(name);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // Pointers are taken only once env_strings is complete, because growing the vector could move
  // the strings.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // Signals blocked in the test thread must not stay blocked in the child.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (options.stdin_pipe) {
      dup2(in[0], 0);
    } else {
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
    }
    // _exit leaves without running the exit handlers or flushing the buffers copied from the test
    // process.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    // execve does not search PATH, so argv[0] must be a path; 127 reports that the program could
    // not be started.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // While the parent held a write end, the pipe would never report its end.
  close(out[1]);
  close(err[1]);
  out_ = out[0];
  err_ = err[0];
  if (options.stdin_pipe) {
    close(in[0]);
    in_ = in[1];
  }
}

Child::~Child() {
  if (!status_) {
    // SIGKILL cannot be caught, and the wait after it reaps the child so that no zombie is left.
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  for (int fd : {out_, err_, in_}) {
    if (fd >= 0) close(fd);
  }
}

// Does at most one read per stream, and only where poll reports something, so read does not block.
// A closed stream counts as ready, so this can return before timeout_ms has passed.
void Child::Pump(int timeout_ms) {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  int n = poll(fds, 2, timeout_ms);
  if (n <= 0) return;
  char buf[65536];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].revents & (POLLIN | POLLHUP)) {
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r > 0) (i == 0 ? out_text_ : err_text_).append(buf, static_cast<size_t>(r));
    }
  }
}

// Searches everything captured so far, so text that arrived before the call matches at once. Waits
// in slices of at most 50 ms to notice the child's exit before the time limit.
bool Child::WaitFor(const std::string& text, bool on_error, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const std::string& have = on_error ? err_text_ : out_text_;
    if (have.find(text) != std::string::npos) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (status_) {
      Pump(0);
      const std::string& again = on_error ? err_text_ : out_text_;
      return again.find(text) != std::string::npos;
    }
    Pump(static_cast<int>(std::min<int64_t>(left.count(), 50)));
    int st = 0;
    if (!status_ && waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
  }
}

void Child::ReadSome(std::chrono::milliseconds timeout) { Pump(static_cast<int>(timeout.count())); }

bool Child::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor(text, false, timeout);
}

bool Child::WaitForError(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor(text, true, timeout);
}

void Child::Signal(int sig) {
  // After the child is reaped its process id may belong to another process.
  if (!status_) kill(pid_, sig);
}

void Child::WriteStdin(const std::string& text) {
  if (in_ >= 0) {
    ssize_t ignored = write(in_, text.data(), text.size());
    (void)ignored;
  }
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = st;
      break;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    // Reading while waiting keeps a child with much output from blocking on a full pipe and never
    // exiting.
    Pump(20);
  }
  // Drain what is left in the pipes.
  for (int i = 0; i < 50; ++i) {
    // Stops at the first round that adds nothing; the cap of 50 rounds covers a descendant that
    // keeps the pipe open and goes on writing.
    const size_t before = out_text_.size() + err_text_.size();
    Pump(10);
    if (out_text_.size() + err_text_.size() == before) break;
  }
  return status_;
}

int Child::ExitCode(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // Follows the shell's convention: a child killed by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

std::string Child::Output() {
  Pump(0);
  return out_text_;
}

std::string Child::Error() {
  Pump(0);
  return err_text_;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose an unused port at bind, and getsockname reads the choice back.
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace testsupport
