// The error that waits on a Context return once its deadline has passed.
#include "commons/context.h"

namespace commons {

const Error& ErrDeadlineExceeded() {
  static const Error kError("context deadline exceeded");
  return kError;
}

}  // namespace commons
