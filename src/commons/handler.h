// The contract of a long-running unit: the admission handler and the probe
// connections both run under it, one after the other.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

// The states of a round, as its handlers report them (RoundHooks::step),
// with what each one passes along.
enum class RoundStep {
  kRegistering,  // the admission dial with a registration begins
  kConnecting,   // the admission dial with the stored temporary key (the detail) begins
  kWaiting,      // the admission connection is open; the detail is the temporary key
  kAccepted,     // the operator accepted; the detail is the probe identifier
  kDenied,       // denied, now or before; the detail is the deny date as the refusal shows it
  kConnected,    // the probe and metrics connections are open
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
  // Told each state the round reaches, on the thread that reaches it
  // (Serve's; the admission reader's for a verdict). Returns without
  // waiting on the handler.
  std::function<void(RoundStep step, std::string_view detail)> step;

  void Report(RoundStep reached, std::string_view detail = {}) const {
    if (step) step(reached, detail);
  }

  // Where a state document that cannot be written keeps its values for the
  // rounds after this one; a failed save is then Transient, and the values
  // held win over a document that lacks them. Unset: a failed save ends the
  // road as it always did, since a retry would lose what it could not store.
  std::shared_ptr<HeldState> held;
};

// Marks an error after which the same road may be tried again: a connection
// that could not be made, or one that was lost. The message and the wait the
// peer asked for (Error::retry_after) stay as they are.
Error Transient(const Error& error);
inline Error Transient(std::string message) { return Transient(Error(std::move(message))); }
bool IsTransient(const Error& error);

}  // namespace commons
