// Error values whose identity is shared by copies and wraps, so that Is()
// recognises one error however far it was passed along.
#include "commons/error.h"

namespace commons {

Error::Error(std::string message)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), nullptr})) {}

Error Error::Wrap(std::string message, const Error& cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), cause.rep_}));
}

bool Error::Is(const Error& other) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == other.rep_.get()) return true;
  }
  return false;
}

const Error& ErrOutOfMemory() {
  static const Error kError("out of memory");
  return kError;
}

}  // namespace commons
