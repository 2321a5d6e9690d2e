// Error values whose identity is shared by copies and wraps, so that Is()
// recognises one error however far it was passed along.
#include "commons/error.h"

namespace commons {

Error::Error(std::string message)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), nullptr, std::nullopt})) {}

Error Error::Wrap(std::string message, const Error& cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), cause.rep_, std::nullopt}));
}

Error Error::WithRetryAfter(std::chrono::nanoseconds wait) const {
  return Error(std::make_shared<const Rep>(Rep{rep_->message, rep_, wait}));
}

bool Error::Is(const Error& other) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == other.rep_.get()) return true;
  }
  return false;
}

std::optional<std::chrono::nanoseconds> Error::retry_after() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->retry_after) return r->retry_after;
  }
  return std::nullopt;
}

const Error& ErrOutOfMemory() {
  static const Error kError("out of memory");
  return kError;
}

}  // namespace commons
