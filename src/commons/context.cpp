#include "commons/context.h"

namespace commons {

const Error& ErrDeadlineExceeded() {
  static const Error error("context deadline exceeded");
  return error;
}

}  // namespace commons
