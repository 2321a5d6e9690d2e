// The contract of a long-running unit: the admission handler and the probe
// connections both run under it, one after the other.
#pragma once

#include "commons/context.h"
#include "commons/error.h"

namespace commons {

class Handler {
 public:
  virtual ~Handler() = default;
  // Runs the unit until it ends.
  virtual Status Serve() = 0;
  // Asks a running Serve to stop. Returns once it has, with the context's
  // error when the deadline passes first, and at once when Serve is not
  // running.
  virtual Status Shutdown(const Context& ctx) = 0;
};

}  // namespace commons
