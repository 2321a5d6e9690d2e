// A file descriptor with one owner, closed when the owner lets it go.
// Not shared between threads: the owner alone reads, resets or closes it.
#pragma once

#include <unistd.h>

#include <utility>

namespace commons {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Close(); }

  // -1 when nothing is owned.
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Close() { Reset(-1); }
  // Closes what is owned and takes `fd` instead.
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace commons
