// The contract of a long-running unit: the admission handler and the probe
// connections both run under it, one after the other.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "commons/context.h"
#include "commons/error.h"
#include "commons/held_state.h"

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

// How a handler serves an agent that connects again when its connections
// end. The default serves one that never does: a connection that ends after
// it opened is left to itself and Serve goes on waiting.
struct RoundHooks {
  // Serve also ends when one of its connections ends after it opened, with
  // a Transient error.
  bool end_on_loss = false;
  // Runs on Serve's thread each time the handler's connections are all open.
  std::function<void()> opened;
  // Where a state document that cannot be written keeps its values for the
  // rounds after this one; a failed save is then Transient, and the values
  // held win over a document that lacks them. Unset: a failed save ends the
  // road as it always did, since a retry would lose what it could not store.
  std::shared_ptr<HeldState> held;
};

// Marks an error after which the same road may be tried again: a connection
// that could not be made, or one that was lost. The message stays as it is.
Error Transient(const Error& error);
inline Error Transient(std::string message) { return Transient(Error(std::move(message))); }
bool IsTransient(const Error& error);

}  // namespace commons
