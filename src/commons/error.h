// Errors are values. An Error carries a message; copies of one Error share
// its identity, so a shared error (such as a client's "connection is shut
// down") is recognised with Is() no matter how often it was passed along.
// An error may also carry the wait its peer asked for before another try
// (a refused handshake's Retry-After), which wraps of it keep.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace commons {

class Error {
 public:
  explicit Error(std::string message);
  // A new error with its own message that still answers Is() for `cause`.
  static Error Wrap(std::string message, const Error& cause);

  // The same error (same message, Is() it) carrying `wait`.
  Error WithRetryAfter(std::chrono::nanoseconds wait) const;

  const std::string& message() const { return rep_->message; }
  // True when this error is `other` or was wrapped around it.
  bool Is(const Error& other) const;
  // The wait this error or one it wraps carries, the outermost one first.
  std::optional<std::chrono::nanoseconds> retry_after() const;

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
    std::optional<std::chrono::nanoseconds> retry_after;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(const Error& error) { return std::unexpected<Error>(error); }

// "out of memory": what an allocation failure becomes at the edges that
// catch it (a reader task, the background task, the entry point). Made once,
// at the first call: an edge takes it before its work begins, so that
// reporting it later costs no allocation.
const Error& ErrOutOfMemory();

}  // namespace commons
