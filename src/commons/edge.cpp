// What an exception that reached a thread's edge becomes: an Error with its
// text, or "out of memory" when there is no room even for that.
#include "commons/edge.h"

#include <new>
#include <string>

namespace commons {

Error EscapedError(const std::exception_ptr& escaped) noexcept {
  try {
    std::rethrow_exception(escaped);
  } catch (const std::bad_alloc&) {
    return ErrOutOfMemory();
  } catch (const std::exception& e) {
    try {
      return Error(std::string("unexpected error: ") + e.what());
    } catch (...) {
      return ErrOutOfMemory();
    }
  } catch (...) {
    try {
      return Error("unexpected error");
    } catch (...) {
      return ErrOutOfMemory();
    }
  }
}

}  // namespace commons
