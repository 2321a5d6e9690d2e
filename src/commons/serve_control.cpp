// The hand-over between a handler's Serve, its Shutdown and the reader tasks
// that deliver an outcome, built so that no party waits on another without a
// bound.
#include "commons/serve_control.h"

#include "commons/liveness.h"

namespace commons {

void ServeControl::BeginServe() {
  std::lock_guard lock(mu_);
  running_ = true;
  outcome_.reset();
}

void ServeControl::EndServe() {
  std::lock_guard lock(mu_);
  running_ = false;
  // A request Serve never took is dropped, and so is an outcome.
  stop_held_ = false;
  outcome_.reset();
  cv_.notify_all();
}

ServeControl::Taken ServeControl::Wait() {
  // Serve waits for the server, an operator or a stop: not a step.
  LivenessWaiting waiting;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stop_held_ || outcome_.has_value(); });
  bool take_stop = stop_held_;
  if (stop_held_ && outcome_) {
    seed_ = seed_ * 1103515245u + 12345u;
    take_stop = (seed_ >> 16) & 1u;
  }
  if (take_stop) {
    stop_held_ = false;
    ++stops_taken_;
    cv_.notify_all();
    return Taken{Taken::kStop, std::nullopt};
  }
  Taken taken = std::move(*outcome_);
  outcome_.reset();
  return taken;
}

void ServeControl::OfferSuccess() {
  std::lock_guard lock(mu_);
  if (!running_ || outcome_) return;
  outcome_ = Taken{Taken::kSuccess, std::nullopt};
  cv_.notify_all();
}

void ServeControl::OfferFailure(const Error& error) {
  std::lock_guard lock(mu_);
  if (!running_ || outcome_) return;
  outcome_ = Taken{Taken::kFailure, error};
  cv_.notify_all();
}

Status ServeControl::RequestStop(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (!running_) return {};
  stop_held_ = true;
  cv_.notify_all();
  const unsigned before = stops_taken_;
  const auto done = [&] { return stops_taken_ != before || !running_; };
  if (ctx.deadline()) {
    if (!cv_.wait_until(lock, *ctx.deadline(), done)) return Fail(ErrDeadlineExceeded());
  } else {
    cv_.wait(lock, done);
  }
  return {};
}

}  // namespace commons
