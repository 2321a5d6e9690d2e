// The error that waits on a Context return once its deadline has passed.
#include "commons/context.h"

namespace commons {

const Error& ErrDeadlineExceeded() {
  static const Error error("context deadline exceeded");
  return error;
}

}  // namespace commons
