// The mark of errors after which a handler's road may be tried again.
#include "commons/handler.h"

namespace commons {
namespace {

const Error& TransientKind() {
  static const Error kKind("transient");
  return kKind;
}

}  // namespace

Error Transient(const Error& error) {
  Error marked = Error::Wrap(error.message(), TransientKind());
  // The peer's wait travels on to the lifecycle's back-off.
  if (auto wait = error.retry_after()) marked = marked.WithRetryAfter(*wait);
  return marked;
}

bool IsTransient(const Error& error) { return error.Is(TransientKind()); }

}  // namespace commons
