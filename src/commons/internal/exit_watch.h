// Telling, without polling, when a child process has ended: a descriptor
// that turns readable at its end, for a poll() that also waits for its
// output. Used by the process runner; owned by one thread at a time (any
// thread of this process may reap the child).
#pragma once

#include <sys/types.h>

#include <memory>

#include "commons/error.h"

namespace commons::internal {

class ExitWatch {
 public:
  enum class Mechanism {
    kPidfd,   // the kernel's process descriptor (Linux 5.3 and later)
    kThread,  // a thread blocked in waitid() that writes to a pipe
  };

  // Watches `pid`, a child of this process that has not been reaped.
  // kPidfd falls back to kThread where the kernel refuses a pidfd.
  static Result<ExitWatch> Start(pid_t pid, Mechanism preferred = Mechanism::kPidfd);

  ExitWatch(ExitWatch&&) noexcept;
  ExitWatch& operator=(ExitWatch&&) noexcept;
  // A child not yet reaped is killed and reaped first.
  ~ExitWatch();

  // Readable once the child has ended. Until Reap() the child stays a
  // zombie, so its pid and process group id cannot be reused: signalling
  // them is safe until then.
  int fd() const;
  Mechanism mechanism() const;

  // Waits for the child's end (at once when fd() is readable), reaps it and
  // returns its wait status. Call once.
  int Reap();

 private:
  struct State;
  explicit ExitWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace commons::internal
