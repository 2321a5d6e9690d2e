// Bounded writes to pipes, sockets and terminals: non-blocking attempts, a
// wait for room of at most the patience, and nothing waited for while the
// reader is known to be stuck.
#include "commons/output_stream.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "commons/fd.h"

namespace commons {
namespace {

// Milliseconds until `deadline`, rounded up, for poll.
int MillisUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

}  // namespace

OutputStream::OutputStream(int fd, bool shared, std::chrono::milliseconds patience)
    : fd_(fd), patience_(patience) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || S_ISDIR(st.st_mode)) {
    return;
  }
  if (S_ISSOCK(st.st_mode)) {
    mode_ = Mode::kSocket;
    return;
  }
  if (!shared) {
    const int flags = ::fcntl(fd, F_GETFL);
    mode_ = flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 ? Mode::kNonBlocking
                                                                        : Mode::kPoll;
    return;
  }
  // Opening the descriptor's own entry gives a new description of the same
  // pipe or terminal, whose flags are ours alone.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  own_fd_ = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  mode_ = own_fd_ >= 0 ? Mode::kNonBlocking : Mode::kPoll;
}

OutputStream::~OutputStream() {
  if (own_fd_ >= 0) ::close(own_fd_);
}

long OutputStream::Attempt(std::string_view data, std::chrono::steady_clock::time_point deadline) {
  switch (mode_) {
    case Mode::kNonBlocking:
      return ::write(own_fd_ >= 0 ? own_fd_ : fd_, data.data(), data.size());
    case Mode::kSocket:
      return ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    case Mode::kPoll: {
      pollfd p{fd_, POLLOUT, 0};
      const int ready = ::poll(&p, 1, MillisUntil(deadline));
      if (ready < 0) return -1;
      if (ready == 0) {
        errno = EAGAIN;
        return -1;
      }
      // Room for at least one atomic write, unless another writer takes it.
      return ::write(fd_, data.data(), std::min<size_t>(data.size(), PIPE_BUF));
    }
    case Mode::kPlain:
      break;
  }
  return ::write(fd_, data.data(), data.size());
}

OutputStream::Outcome OutputStream::Write(std::string_view data) {
  if (mode_ == Mode::kPlain) return Outcome{.error = WriteAll(fd_, data)};
  const auto start = std::chrono::steady_clock::now();
  auto deadline = dropped_ != 0 ? start : start + patience_;
  bool begun = false;
  while (!data.empty()) {
    const long n = Attempt(data, deadline);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      if (!begun) deadline = std::max(deadline, start + patience_);
      begun = true;
      continue;
    }
    if (n == 0) return Outcome{.error = EIO};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Outcome{.error = errno};
    if (std::chrono::steady_clock::now() >= deadline) {
      return Outcome{.dropped = true, .dropped_in_a_row = ++dropped_};
    }
    if (mode_ != Mode::kPoll) {
      pollfd p{own_fd_ >= 0 ? own_fd_ : fd_, POLLOUT, 0};
      (void)::poll(&p, 1, MillisUntil(deadline));
    }
  }
  dropped_ = 0;
  return {};
}

}  // namespace commons
