// Errors are values. An Error carries a message; copies of one Error share
// its identity, so a shared error (such as a client's "connection is shut
// down") is recognised with Is() no matter how often it was passed along.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace commons {

class Error {
 public:
  explicit Error(std::string message);
  // A new error with its own message that still answers Is() for `cause`.
  static Error Wrap(std::string message, const Error& cause);

  const std::string& message() const { return rep_->message; }
  // True when this error is `other` or was wrapped around it.
  bool Is(const Error& other) const;

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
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
