// The run of the agent: the current handler's slot, the background task
// with its rounds and the signal wait with the shutdown that follows it.
#include "main/lifecycle.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "commons/context.h"
#include "commons/duration.h"
#include "commons/progress.h"
#include "commons/thread.h"
#include "shared/logging/logger.h"

namespace main_unit {

namespace logging = shared::logging;

void HandlerSlot::Set(std::shared_ptr<commons::Handler> handler) {
  commons::MutexLock lock(mutex_);
  if (handler) kept_.push_back(handler);
  handler_ = std::move(handler);
}

std::shared_ptr<commons::Handler> HandlerSlot::Get() const {
  commons::MutexLock lock(mutex_);
  return handler_;
}

std::vector<std::shared_ptr<commons::Handler>> HandlerSlot::Release() {
  commons::MutexLock lock(mutex_);
  handler_.reset();
  return std::exchange(kept_, {});
}

Reconnection::Reconnection(ReconnectSettings settings, RoundStory* story)
    : Reconnection(settings, Backoff(settings.max_delay), story) {}

Reconnection::Reconnection(ReconnectSettings settings, Backoff backoff, RoundStory* story)
    : settings_(settings), story_(story), backoff_(std::move(backoff)) {}

commons::RoundHooks Reconnection::Hooks() {
  commons::RoundHooks hooks;
  if (story_ != nullptr) {
    hooks.step = [story = story_](commons::RoundStep step, std::string_view detail) {
      story->Step(step, detail);
    };
  }
  if (!settings_.enabled) return hooks;
  hooks.end_on_loss = true;
  hooks.opened = [this] {
    commons::MutexLock lock(mutex_);
    backoff_.Opened();
  };
  hooks.held = held_;
  return hooks;
}

void Reconnection::Stop() {
  commons::MutexLock lock(mutex_);
  stopped_ = true;
  cv_.NotifyAll();
}

bool Reconnection::Retries(const commons::Error& error) {
  commons::MutexLock lock(mutex_);
  return settings_.enabled && !stopped_ && commons::IsTransient(error);
}

std::chrono::nanoseconds Reconnection::NextDelay(std::optional<std::chrono::nanoseconds> asked) {
  commons::MutexLock lock(mutex_);
  return backoff_.Next(asked);
}

bool Reconnection::Wait(std::chrono::nanoseconds delay) {
  commons::ProgressWaiting waiting;
  commons::MutexLock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + delay;
  while (!stopped_) {
    if (!cv_.WaitUntil(mutex_, deadline)) return !stopped_;
  }
  return false;
}

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&set, sig);
  return set;
}

void BlockTerminationSignals() {
  const sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {

// One round: the admission, then the probe connections. Returns the error
// it ended with, and whether that is one that reconnection runs again.
std::pair<std::optional<commons::Error>, bool> ServeRound(
    HandlerSlot& slot, Reconnection& reconnection, const Road& road,
    const std::shared_ptr<commons::Handler>& admission) {
  if (admission) {
    if (auto served = admission->Serve(); !served) {
      logging::Log().Error("Probe: Authenticator error: " + served.error().message());
      return {served.error(), reconnection.Retries(served.error())};
    }
  }
  auto probe = road.probe(reconnection.Hooks());
  if (!probe) {
    slot.Set(nullptr);
    logging::Log().Error("Probe: error: " + probe.error().message());
    return {probe.error(), false};
  }
  slot.Set(*probe);
  if (auto served = (*probe)->Serve(); !served) {
    logging::Log().Error("Probe: error: " + served.error().message());
    return {served.error(), reconnection.Retries(served.error())};
  }
  return {std::nullopt, false};
}

// "Probe: reconnecting in 2.312s", and what a busy server asked for.
std::string Announcement(std::chrono::nanoseconds delay,
                         std::optional<std::chrono::nanoseconds> asked) {
  std::string text = "Probe: reconnecting in " + commons::FormatDuration(delay);
  if (asked) text += " (the server asked for " + commons::FormatDuration(*asked) + ")";
  return text;
}

// Waits up to `delay` for one of `signals`; true when one came.
bool WaitForSignal(const sigset_t& signals, std::chrono::nanoseconds delay) {
  const auto end = std::chrono::steady_clock::now() + delay;
  for (;;) {
    const auto left = std::max(end - std::chrono::steady_clock::now(), std::chrono::nanoseconds(0));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec wait{static_cast<time_t>(seconds.count()),
                        static_cast<long>((left - seconds).count())};
    if (sigtimedwait(&signals, nullptr, &wait) > 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

void RunBackground(HandlerSlot& slot, Reconnection& reconnection, const Road& road) {
  commons::ProgressTask progress("background task");
  RoundStory* story = reconnection.story();
  std::shared_ptr<commons::Handler> admission = slot.Get();
  // The error the last round (or a new admission handler) ended with, and
  // whether reconnection runs the road again after it.
  auto [ended, again] = ServeRound(slot, reconnection, road, admission);
  for (;;) {
    if (!again) {
      if (ended && story != nullptr) story->Idle(*ended);
      return;
    }
    // The round's connections end here, on this task, never on one of their
    // reader threads: the last reference to each handler goes, and with it
    // its clients, each closed and its reader joined.
    admission.reset();
    slot.Release().clear();

    const auto asked = ended->retry_after();
    const auto delay = reconnection.NextDelay(asked);
    logging::Log().Info(Announcement(delay, asked));
    if (story != nullptr) story->Retrying(delay, *ended);
    if (!reconnection.Wait(delay)) return;
    // As a fresh start would: the admission state is read again. A handler
    // that cannot be made for a reason that may pass (its state document
    // cannot be written yet) is tried again after the next delay.
    auto made = road.admission(reconnection.Hooks());
    if (!made) {
      logging::Log().Error("Auth: error: " + made.error().message());
      ended = made.error();
      again = reconnection.Retries(made.error());
      continue;
    }
    admission = *made;
    slot.Set(admission);
    std::tie(ended, again) = ServeRound(slot, reconnection, road, admission);
  }
}

void RunAgent(HandlerSlot& slot, const std::shared_ptr<Reconnection>& reconnection, Road road,
              RunOptions options) {
  RoundStory* story = reconnection->story();
  const sigset_t set = TerminationSignals();
  bool signalled = false;
  // The task outlives this function: the process ends without waiting for
  // it. One that cannot be started is tried again as a failed round would
  // be; without reconnection the agent idles until a signal.
  const auto shared_road = std::make_shared<const Road>(std::move(road));
  for (;;) {
    auto started = commons::StartThread(
        "background task",
        [&slot, reconnection, shared_road] { RunBackground(slot, *reconnection, *shared_road); },
        // What escaped ends the background task like a failed step: the
        // process idles until a signal, as after any failed admission.
        [](const commons::Error& e) { logging::Log().Error("Probe: error: " + e.message()); });
    if (started) {
      started->detach();
      if (story != nullptr) story->Started();
      break;
    }
    logging::Log().Error("Probe: error: " + started.error().message());
    if (!reconnection->Retries(commons::Transient(started.error()))) break;
    const auto delay = reconnection->NextDelay();
    logging::Log().Info(Announcement(delay, std::nullopt));
    if (WaitForSignal(set, delay)) {
      signalled = true;
      break;
    }
  }

  if (options.watchdog != nullptr) {
    // Each beat is the main task's own answer; the others' it checks.
    while (!signalled && !WaitForSignal(set, options.watchdog->interval())) {
      options.watchdog->Beat();
    }
  } else {
    int sig = 0;
    while (!signalled && sigwait(&set, &sig) != 0) {
    }
  }
  const auto ctx = commons::Context::WithTimeout(options.deadline);
  if (story != nullptr) story->Stopping();
  reconnection->Stop();

  if (auto handler = slot.Get()) {
    if (auto stopped = handler->Shutdown(ctx); !stopped) {
      // The command step's status text is empty when the agent runs.
      logging::Log().Error("Probe: status[] error: " + stopped.error().message());
    }
  }
}

void RunAgent(HandlerSlot& slot, ProbeFactory make_probe, RunOptions options) {
  Road road{.admission = nullptr,
            .probe = [make_probe = std::move(make_probe)](const commons::RoundHooks&) {
              return make_probe();
            }};
  RunAgent(slot, std::make_shared<Reconnection>(ReconnectSettings{}), std::move(road), options);
}

}  // namespace main_unit
