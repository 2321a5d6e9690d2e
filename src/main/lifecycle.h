// The run of the agent: the background task serving the current handler,
// the wait for a termination signal and the shutdown within the deadline.
// With reconnection on, the background task runs the road again, from the
// admission, after every connection that could not be made or was lost.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "commons/cond_var.h"
#include "commons/error.h"
#include "commons/handler.h"
#include "commons/held_state.h"
#include "commons/mutex.h"
#include "commons/thread_annotations.h"
#include "main/backoff.h"
#include "main/round_story.h"
#include "main/watchdog.h"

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
  mutable commons::Mutex mutex_;
  std::shared_ptr<commons::Handler> handler_ GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<commons::Handler>> kept_ GUARDED_BY(mutex_);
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

// What the rounds keep from one to the next: the reconnection settings, the
// back-off, the stop that ends a delay, and the story they are told in
// (null: told nowhere; else it outlives this). The main task calls Stop;
// the rest runs on the background task (the hooks within its handlers'
// Serve). Lives until the process ends, like the slot.
class Reconnection {
 public:
  explicit Reconnection(ReconnectSettings settings, RoundStory* story = nullptr);
  Reconnection(ReconnectSettings settings, Backoff backoff, RoundStory* story = nullptr);

  bool enabled() const { return settings_.enabled; }
  RoundStory* story() const { return story_; }
  // The hooks for a round's handlers, all holding the same state that
  // outlives the rounds: with reconnection off, the ones of an agent that
  // never reconnects; with a story, they report to it.
  commons::RoundHooks Hooks();
  // A termination signal was taken: a delay ends at once and no round
  // starts after it.
  void Stop();

  // True when a round that ended with `error` is to be run again.
  bool Retries(const commons::Error& error);
  // `asked`: the wait the server asked for when it refused the round.
  std::chrono::nanoseconds NextDelay(std::optional<std::chrono::nanoseconds> asked = std::nullopt);
  // Waits `delay`; false when stopped first.
  bool Wait(std::chrono::nanoseconds delay);

 private:
  const ReconnectSettings settings_;
  RoundStory* const story_;
  // What a round could not save, for the rounds after it.
  const std::shared_ptr<commons::HeldState> held_ = std::make_shared<commons::HeldState>();
  commons::Mutex mutex_;
  commons::CondVar cv_;
  bool stopped_ GUARDED_BY(mutex_) = false;
  Backoff backoff_ GUARDED_BY(mutex_);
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
// Tells the story why it waits, or that it ends. A task the watchdog
// watches: its waits are the delays and the handlers' waits for their
// outcome.
void RunBackground(HandlerSlot& slot, Reconnection& reconnection, const Road& road);

// How the main task runs beside the background task.
struct RunOptions {
  // How long the current handler has to stop after the signal.
  std::chrono::nanoseconds deadline = kShutdownDeadline;
  // Beats while the main task waits for the signal; null: the wait sleeps
  // until the signal comes. Made before RunAgent, so that the tasks it
  // watches take part from their start.
  Watchdog* watchdog = nullptr;
};

// Starts the background task (and tells the story it runs), waits for the
// first termination signal (and tells the story it stops) and asks the
// current handler to stop within the deadline. Returns when the shutdown
// step is over; the caller flushes the logger and ends the process with
// status 0. The termination signals must already be blocked.
void RunAgent(HandlerSlot& slot, const std::shared_ptr<Reconnection>& reconnection, Road road,
              RunOptions options = {});
// The same for an agent that never reconnects and tells no story.
void RunAgent(HandlerSlot& slot, ProbeFactory make_probe, RunOptions options = {});

}  // namespace main_unit
