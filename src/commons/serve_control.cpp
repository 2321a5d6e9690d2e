// The hand-over between a handler's Serve, its Shutdown and the reader tasks
// that deliver an outcome, built so that no party waits on another without a
// bound.
#include "commons/serve_control.h"

#include "commons/progress.h"

namespace commons {

void ServeControl::BeginServe() {
  MutexLock lock(mutex_);
  running_ = true;
  outcome_.reset();
}

void ServeControl::EndServe() {
  MutexLock lock(mutex_);
  running_ = false;
  // A request Serve never took is dropped, and so is an outcome.
  stop_held_ = false;
  outcome_.reset();
  cv_.NotifyAll();
}

ServeControl::Taken ServeControl::Wait() {
  // Serve waits for the server, an operator or a stop: not a step.
  ProgressWaiting waiting;
  MutexLock lock(mutex_);
  while (!stop_held_ && !outcome_.has_value()) cv_.Wait(mutex_);
  bool take_stop = stop_held_;
  if (stop_held_ && outcome_) {
    seed_ = seed_ * 1103515245u + 12345u;
    take_stop = (seed_ >> 16) & 1u;
  }
  if (take_stop) {
    stop_held_ = false;
    ++stops_taken_;
    cv_.NotifyAll();
    return Taken{Taken::kStop, std::nullopt};
  }
  Taken taken = std::move(*outcome_);
  outcome_.reset();
  return taken;
}

void ServeControl::OfferSuccess() {
  MutexLock lock(mutex_);
  if (!running_ || outcome_) return;
  outcome_ = Taken{Taken::kSuccess, std::nullopt};
  cv_.NotifyAll();
}

void ServeControl::OfferFailure(const Error& error) {
  MutexLock lock(mutex_);
  if (!running_ || outcome_) return;
  outcome_ = Taken{Taken::kFailure, error};
  cv_.NotifyAll();
}

Status ServeControl::RequestStop(const Context& ctx) {
  MutexLock lock(mutex_);
  if (!running_) return {};
  stop_held_ = true;
  cv_.NotifyAll();
  const unsigned before = stops_taken_;
  while (stops_taken_ == before && running_) {
    if (!ctx.deadline()) {
      cv_.Wait(mutex_);
    } else if (!cv_.WaitUntil(mutex_, *ctx.deadline()) && stops_taken_ == before && running_) {
      return Fail(ErrDeadlineExceeded());
    }
  }
  return {};
}

}  // namespace commons
