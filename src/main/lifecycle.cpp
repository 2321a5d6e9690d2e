// The run of the agent: the current handler's slot, the background task
// with its rounds and the signal wait with the shutdown that follows it.
#include "main/lifecycle.h"

#include <new>
#include <thread>
#include <utility>

#include "commons/context.h"
#include "commons/duration.h"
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

Reconnection::Reconnection(ReconnectSettings settings)
    : Reconnection(settings, Backoff(settings.max_delay)) {}

Reconnection::Reconnection(ReconnectSettings settings, Backoff backoff)
    : settings_(settings), backoff_(std::move(backoff)) {}

commons::RoundHooks Reconnection::Hooks() {
  if (!settings_.enabled) return {};
  return commons::RoundHooks{.end_on_loss = true, .opened = [this] {
                               commons::MutexLock lock(mutex_);
                               backoff_.Opened();
                             }};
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

std::chrono::nanoseconds Reconnection::NextDelay() {
  commons::MutexLock lock(mutex_);
  return backoff_.Next();
}

bool Reconnection::Wait(std::chrono::nanoseconds delay) {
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

}  // namespace

void RunBackground(HandlerSlot& slot, Reconnection& reconnection, const Road& road) {
  std::shared_ptr<commons::Handler> admission = slot.Get();
  while (ServeRound(slot, reconnection, road, admission)) {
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
      return;
    }
    admission = *made;
    slot.Set(admission);
  }
}

void RunAgent(HandlerSlot& slot, const std::shared_ptr<Reconnection>& reconnection, Road road,
              std::chrono::nanoseconds deadline) {
  // The task outlives this function: the process ends without waiting for it.
  std::thread([&slot, reconnection, road = std::move(road)] {
    const commons::Error& out_of_memory = commons::ErrOutOfMemory();
    try {
      RunBackground(slot, *reconnection, road);
    } catch (const std::bad_alloc&) {
      // Ends the background task like a failed step: the process idles until
      // a signal, as after any failed admission.
      try {
        logging::Log().Error("Probe: error: " + out_of_memory.message());
      } catch (const std::bad_alloc&) {
      }
    }
  }).detach();

  const sigset_t set = TerminationSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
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
