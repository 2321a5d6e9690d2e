// The run of the agent: the background task serving the current handler,
// the wait for a termination signal and the shutdown within the deadline.
// With reconnection on, the background task runs the road again, from the
// admission, after every connection that could not be made or was lost.
#pragma once

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "commons/error.h"
#include "commons/handler.h"
#include "commons/held_state.h"
#include "main/backoff.h"

// The namespace of src/main: "main" itself would clash with ::main.
namespace main_unit {

// The current handler: the only value the main task and the background task
// share. The slot also keeps every handler it has held: the reader tasks of
// their connections, which are never closed, use them until the process
// ends. So the slot must live until then too; its owner ends the process
// without destroying it.
class HandlerSlot {
 public:
  void Set(std::shared_ptr<commons::Handler> handler);
  std::shared_ptr<commons::Handler> Get() const;
  // Empties the slot and hands over every handler it kept, to a caller that
  // ends their connections (reconnection does, between two rounds).
  std::vector<std::shared_ptr<commons::Handler>> Release();

 private:
  mutable std::mutex mu_;
  std::shared_ptr<commons::Handler> handler_;
  std::vector<std::shared_ptr<commons::Handler>> kept_;
};

using ProbeFactory = std::function<commons::Result<std::shared_ptr<commons::Handler>>()>;
using HandlerFactory = std::function<commons::Result<std::shared_ptr<commons::Handler>>(
    const commons::RoundHooks& hooks)>;

// The makers of a round's handlers. The first round's admission handler is
// the one the slot holds when the background task starts; `admission` makes
// those of the rounds after it.
struct Road {
  HandlerFactory admission;
  HandlerFactory probe;
};

// What reconnection keeps from one round to the next: its settings, the
// back-off, and the stop that ends a delay. The main task calls Stop; the
// rest runs on the background task (the hooks within its handlers' Serve).
// Lives until the process ends, like the slot.
class Reconnection {
 public:
  explicit Reconnection(ReconnectSettings settings);
  Reconnection(ReconnectSettings settings, Backoff backoff);

  bool enabled() const { return settings_.enabled; }
  // The hooks for a round's handlers, all holding the same state that
  // outlives the rounds: with reconnection off, the ones of an agent that
  // never reconnects.
  commons::RoundHooks Hooks();
  // A termination signal was taken: a delay ends at once and no round
  // starts after it.
  void Stop();

  // True when a round that ended with `error` is to be run again.
  bool Retries(const commons::Error& error);
  std::chrono::nanoseconds NextDelay();
  // Waits `delay`; false when stopped first.
  bool Wait(std::chrono::nanoseconds delay);

 private:
  const ReconnectSettings settings_;
  // What a round could not save, for the rounds after it.
  const std::shared_ptr<commons::HeldState> held_ = std::make_shared<commons::HeldState>();
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  Backoff backoff_;  // guarded by mu_
};

inline constexpr std::chrono::nanoseconds kShutdownDeadline = std::chrono::seconds(5);

// SIGHUP, SIGINT, SIGTERM and SIGQUIT. Blocked in the main thread before any
// other thread starts, so that every thread inherits the mask and the
// signals wait, pending, for the main task's sigwait; until then they keep
// their default effect.
sigset_t TerminationSignals();
void BlockTerminationSignals();

// The background task: serves the admission handler in the slot, then the
// probe connections; with reconnection on, again from a new admission
// handler after each round that ended in a way it retries, once the round's
// connections are shut down and the delay has passed. A new admission
// handler that cannot be made for a reason that may pass (its state
// document cannot be written yet) is tried again after the next delay.
void RunBackground(HandlerSlot& slot, Reconnection& reconnection, const Road& road);

// Starts the background task, waits for the first termination signal and
// asks the current handler to stop within `deadline`. Returns when the
// shutdown step is over; the caller flushes the logger and ends the process
// with status 0. The termination signals must already be blocked.
void RunAgent(HandlerSlot& slot, const std::shared_ptr<Reconnection>& reconnection, Road road,
              std::chrono::nanoseconds deadline = kShutdownDeadline);
// The same for an agent that never reconnects.
void RunAgent(HandlerSlot& slot, ProbeFactory make_probe,
              std::chrono::nanoseconds deadline = kShutdownDeadline);

}  // namespace main_unit
