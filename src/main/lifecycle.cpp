// The run of the agent: the current handler's slot, the background task
// and the signal wait with the shutdown that follows it.
#include "main/lifecycle.h"

#include <new>
#include <thread>

#include "commons/context.h"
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

void RunBackground(HandlerSlot& slot, const ProbeFactory& makeProbe) {
  if (auto admission = slot.Get()) {
    if (auto served = admission->Serve(); !served) {
      logging::Log().Error("Probe: Authenticator error: " + served.error().message());
      return;
    }
  }
  auto probe = makeProbe();
  if (!probe) {
    slot.Set(nullptr);
    logging::Log().Error("Probe: error: " + probe.error().message());
    return;
  }
  slot.Set(*probe);
  if (auto served = (*probe)->Serve(); !served) {
    logging::Log().Error("Probe: error: " + served.error().message());
  }
}

void RunAgent(HandlerSlot& slot, ProbeFactory makeProbe, std::chrono::nanoseconds deadline) {
  // The task outlives this function: the process ends without waiting for it.
  std::thread([&slot, makeProbe = std::move(makeProbe)] {
    const commons::Error& out_of_memory = commons::ErrOutOfMemory();
    try {
      RunBackground(slot, makeProbe);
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

  if (auto handler = slot.Get()) {
    if (auto stopped = handler->Shutdown(ctx); !stopped) {
      // The command step's status text is empty when the agent runs.
      logging::Log().Error("Probe: status[] error: " + stopped.error().message());
    }
  }
}

}  // namespace main_unit
