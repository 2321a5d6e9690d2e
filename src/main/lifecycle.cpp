// The run of the agent: the current handler's slot, the background task
// with its rounds and the signal wait with the shutdown that follows it.
#include "main/lifecycle.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

#include "commons/context.h"
#include "commons/duration.h"
#include "commons/thread.h"
#include "shared/logging/logger.h"

namespace main_unit {

namespace logging = shared::logging;

void HandlerSlot::Set(std::shared_ptr<commons::Handler> handler) {
  std::lock_guard lock(mu_);
  if (handler) kept_.push_back(handler);
  handler_ = std::move(handler);
}

std::shared_ptr<commons::Handler> HandlerSlot::Get() const {
  std::lock_guard lock(mu_);
  return handler_;
}

std::vector<std::shared_ptr<commons::Handler>> HandlerSlot::Release() {
  std::lock_guard lock(mu_);
  handler_.reset();
  return std::exchange(kept_, {});
}

Reconnection::Reconnection(ReconnectSettings settings)
    : Reconnection(settings, Backoff(settings.max_delay)) {}

Reconnection::Reconnection(ReconnectSettings settings, Backoff backoff)
    : settings_(settings), backoff_(std::move(backoff)) {}

commons::RoundHooks Reconnection::Hooks() {
  if (!settings_.enabled) return {};
  return commons::RoundHooks{.end_on_loss = true,
                             .opened =
                                 [this] {
                                   std::lock_guard lock(mu_);
                                   backoff_.Opened();
                                 },
                             .held = held_};
}

void Reconnection::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

bool Reconnection::Retries(const commons::Error& error) {
  std::lock_guard lock(mu_);
  return settings_.enabled && !stopped_ && commons::IsTransient(error);
}

std::chrono::nanoseconds Reconnection::NextDelay() {
  std::lock_guard lock(mu_);
  return backoff_.Next();
}

bool Reconnection::Wait(std::chrono::nanoseconds delay) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, delay, [&] { return stopped_; });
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

// One round: the admission, then the probe connections. True when it ended
// in a way that reconnection runs again.
bool ServeRound(HandlerSlot& slot, Reconnection& reconnection, const Road& road,
                const std::shared_ptr<commons::Handler>& admission) {
  if (admission) {
    if (auto served = admission->Serve(); !served) {
      logging::Log().Error("Probe: Authenticator error: " + served.error().message());
      return reconnection.Retries(served.error());
    }
  }
  auto probe = road.probe(reconnection.Hooks());
  if (!probe) {
    slot.Set(nullptr);
    logging::Log().Error("Probe: error: " + probe.error().message());
    return false;
  }
  slot.Set(*probe);
  if (auto served = (*probe)->Serve(); !served) {
    logging::Log().Error("Probe: error: " + served.error().message());
    return reconnection.Retries(served.error());
  }
  return false;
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
  std::shared_ptr<commons::Handler> admission = slot.Get();
  bool again = ServeRound(slot, reconnection, road, admission);
  while (again) {
    // The round's connections end here, on this task, never on one of their
    // reader threads: the last reference to each handler goes, and with it
    // its clients, each closed and its reader joined.
    admission.reset();
    slot.Release().clear();

    const auto delay = reconnection.NextDelay();
    logging::Log().Info("Probe: reconnecting in " + commons::FormatDuration(delay));
    if (!reconnection.Wait(delay)) return;
    // As a fresh start would: the admission state is read again.
    auto made = road.admission(reconnection.Hooks());
    if (!made) {
      logging::Log().Error("Auth: error: " + made.error().message());
      again = reconnection.Retries(made.error());
      continue;
    }
    admission = *made;
    slot.Set(admission);
    again = ServeRound(slot, reconnection, road, admission);
  }
}

void RunAgent(HandlerSlot& slot, const std::shared_ptr<Reconnection>& reconnection, Road road,
              std::chrono::nanoseconds deadline) {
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
      break;
    }
    logging::Log().Error("Probe: error: " + started.error().message());
    if (!reconnection->Retries(commons::Transient(started.error()))) break;
    const auto delay = reconnection->NextDelay();
    logging::Log().Info("Probe: reconnecting in " + commons::FormatDuration(delay));
    if (WaitForSignal(set, delay)) {
      signalled = true;
      break;
    }
  }

  int sig = 0;
  while (!signalled && sigwait(&set, &sig) != 0) {
  }
  const auto ctx = commons::Context::WithTimeout(deadline);
  reconnection->Stop();

  if (auto handler = slot.Get()) {
    if (auto stopped = handler->Shutdown(ctx); !stopped) {
      // The command step's status text is empty when the agent runs.
      logging::Log().Error("Probe: status[] error: " + stopped.error().message());
    }
  }
}

void RunAgent(HandlerSlot& slot, ProbeFactory make_probe, std::chrono::nanoseconds deadline) {
  Road road{.admission = nullptr,
            .probe = [make_probe = std::move(make_probe)](const commons::RoundHooks&) {
              return make_probe();
            }};
  RunAgent(slot, std::make_shared<Reconnection>(ReconnectSettings{}), std::move(road), deadline);
}

}  // namespace main_unit
