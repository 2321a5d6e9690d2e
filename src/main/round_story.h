// The story of the agent's rounds as an operator follows it: where the
// admission stands, whether the connections are open, why the agent waits.
// One observer of the round's states, fed by the handlers through their
// RoundHooks and by the lifecycle through its own calls, with two outputs,
// each optional:
// - a line at info for each change of state, for an agent that reconnects
//   (or keeps its links alive), whose log would otherwise show only its
//   failures: "Probe: registered, waiting for acceptance (key ****abcd)",
//   "Probe: accepted as probe-42", "Probe: connected (probe, metrics)",
//   "Probe: connected again after 41.8s (attempt 6)";
// - the service manager's READY=1, STATUS= and STOPPING=1, when it listens.
// Keys show as commons::MaskKey shows them; a status, which every user of
// the host may read, shows the probe identifier that way too.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "commons/error.h"
#include "commons/handler.h"
#include "commons/mutex.h"
#include "commons/thread_annotations.h"
#include "main/notifier.h"

namespace main_unit {

// Any thread may call it (the background task, the admission reader, the
// main task); it reports one change at a time, in the order it is told.
class RoundStory {
 public:
  struct Outputs {
    bool info_lines = false;
    Notifier* notifier = nullptr;  // not owned; outlives the story
  };
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit RoundStory(Outputs outputs, Clock clock = std::chrono::steady_clock::now);

  // A round's handler reached `step` (RoundHooks::step). A verdict that
  // comes when it can no longer change the run (an acceptance on the
  // connection of an earlier wait, a denial once connected) is not told.
  void Step(commons::RoundStep step, std::string_view detail);

  // The lifecycle's calls: the background task runs (READY=1); a round
  // ended with `why` and the next begins after `delay`; a round ended with
  // `why` and none follows; a termination signal was taken (STOPPING=1),
  // after which nothing more is told.
  void Started();
  void Retrying(std::chrono::nanoseconds delay, const commons::Error& why);
  void Idle(const commons::Error& why);
  void Stopping();

 private:
  enum class State {
    kStarting,
    kRegistering,
    kConnecting,
    kWaiting,
    kAccepted,
    kConnected,
    kRetrying,
    kDenied,
    kIdle,
    kStopping,
  };
  void Tell(commons::RoundStep step, std::string_view detail) REQUIRES(mutex_);
  void Line(const std::string& text) REQUIRES(mutex_);
  void Status(std::string_view text) REQUIRES(mutex_);

  const Outputs outputs_;
  const Clock clock_;
  // Before the notifier's send and the logger, which it calls while held.
  commons::Mutex mutex_;
  State state_ GUARDED_BY(mutex_) = State::kStarting;
  bool was_connected_ GUARDED_BY(mutex_) = false;
  // Since when the rounds fail, and how many began since.
  std::optional<std::chrono::steady_clock::time_point> failing_since_ GUARDED_BY(mutex_);
  int attempts_ GUARDED_BY(mutex_) = 0;
  // A verdict read before Serve reported its wait.
  std::optional<std::pair<commons::RoundStep, std::string>> early_verdict_ GUARDED_BY(mutex_);
};

}  // namespace main_unit
