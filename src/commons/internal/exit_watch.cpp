// The end of a child as a pollable descriptor: a pidfd where the kernel has
// one, otherwise a waiting thread and a pipe.
#include "commons/internal/exit_watch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "commons/thread.h"
#include "commons/unique_fd.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434  // the same number on every architecture
#endif

namespace commons::internal {

struct ExitWatch::State {
  pid_t pid = -1;
  Mechanism mechanism = Mechanism::kPidfd;
  UniqueFd fd;  // the pidfd, or the read end of the thread's pipe
  std::thread waiter;
  bool reaped = false;
};

namespace {

Error SystemError(const char* what, int err) {
  return Error(std::string(what) + ": " + std::strerror(err));
}

}  // namespace

ExitWatch::ExitWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
ExitWatch::ExitWatch(ExitWatch&&) noexcept = default;
ExitWatch& ExitWatch::operator=(ExitWatch&&) noexcept = default;

ExitWatch::~ExitWatch() {
  if (state_ == nullptr || state_->reaped) return;
  ::kill(state_->pid, SIGKILL);
  Reap();
}

Result<ExitWatch> ExitWatch::Start(pid_t pid, Mechanism preferred) {
  auto state = std::make_unique<State>();
  state->pid = pid;
  if (preferred == Mechanism::kPidfd) {
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);  // close-on-exec by nature
    if (fd >= 0) {
      state->fd.Reset(static_cast<int>(fd));
      return ExitWatch(std::move(state));
    }
  }
  state->mechanism = Mechanism::kThread;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(SystemError("pipe", errno));
  state->fd.Reset(fds[0]);
  auto write_end = std::make_shared<UniqueFd>(fds[1]);
  auto waiter = StartThread(
      "thread",
      [pid, write_end] {
        siginfo_t info{};
        // WNOWAIT leaves the child a zombie; Reap() takes it.
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
               errno == EINTR) {
        }
        write_end->Close();  // end of file on the read end
      },
      nullptr);
  if (!waiter) return Fail(waiter.error());
  state->waiter = std::move(*waiter);
  return ExitWatch(std::move(state));
}

int ExitWatch::fd() const { return state_->fd.get(); }

ExitWatch::Mechanism ExitWatch::mechanism() const { return state_->mechanism; }

int ExitWatch::Reap() {
  if (state_->waiter.joinable()) state_->waiter.join();
  int status = 0;
  while (::waitpid(state_->pid, &status, 0) < 0 && errno == EINTR) {
  }
  state_->reaped = true;
  return status;
}

}  // namespace commons::internal
