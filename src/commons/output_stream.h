// Writing to an output that its reader may stop draining. A pipe, socket or
// terminal whose reader is stuck must not hold the writer, nor one whose
// reader is gone end the process: a write waits a bounded time for room and
// then drops what it could not write; a broken pipe is an error of that
// write (SIGPIPE must be ignored, or the socket's writes carry no signal).
// Regular files are written as WriteAll writes them.
//
// Owned by one user, who serialises its calls (the logger's outputs write
// under their lock). The descriptor stays the caller's.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace commons {

// How long a write waits for room before it drops the rest.
inline constexpr std::chrono::milliseconds kOutputPatience{1000};

class OutputStream {
 public:
  // `shared`: others hold the same open file (the standard streams), so its
  // flags are left alone and a pipe or terminal is written through a
  // description of its own, opened here. Otherwise a pipe or terminal `fd`
  // is made non-blocking.
  OutputStream(int fd, bool shared, std::chrono::milliseconds patience = kOutputPatience);
  ~OutputStream();
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  struct Outcome {
    int error = 0;         // the errno of a write that failed, else 0
    bool dropped = false;  // no room came in time: the data (or its rest) is lost
    // Writes dropped since the last one that went through whole.
    uint64_t dropped_in_a_row = 0;
  };

  // Writes all of `data`, riding out interruptions and short writes. A write
  // that finds no room waits up to the patience for it. Once one has been
  // dropped, the writes after it wait for nothing until one goes through
  // whole again, so that a stuck reader costs each write one attempt; a
  // write that has begun still gets the patience to finish.
  Outcome Write(std::string_view data);

 private:
  enum class Mode {
    kPlain,        // regular files and the like: blocking writes
    kNonBlocking,  // a pipe or terminal through a non-blocking description
    kSocket,       // sends that never block and raise no signal
    kPoll,         // no description of its own could be had: poll, then write
  };
  // One attempt: the bytes written, or -1 with errno (EAGAIN: no room).
  long Attempt(std::string_view data, std::chrono::steady_clock::time_point deadline);

  int fd_;
  int own_fd_ = -1;  // the description opened for a shared pipe or terminal
  Mode mode_ = Mode::kPlain;
  std::chrono::milliseconds patience_;
  uint64_t dropped_ = 0;  // entries dropped since one last went through; stalled while not 0
};

}  // namespace commons
