// The mark of errors after which a handler's road may be tried again.
#include "commons/handler.h"

namespace commons {
namespace {

const Error& TransientKind() {
  static const Error kKind("transient");
  return kKind;
}

}  // namespace

Error Transient(const Error& error) { return Error::Wrap(error.message(), TransientKind()); }

bool IsTransient(const Error& error) { return error.Is(TransientKind()); }

}  // namespace commons
