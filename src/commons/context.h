// A deadline handed to Shutdown operations. Only the deadline is consulted.
#pragma once

#include <chrono>
#include <optional>

#include "commons/error.h"

namespace commons {

// The error a wait returns when its context's deadline has passed.
const Error& ErrDeadlineExceeded();

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // No deadline: waits last as long as they need.
  static Context Background() { return Context(std::nullopt); }
  static Context WithDeadline(Clock::time_point deadline) { return Context(deadline); }
  static Context WithTimeout(Clock::duration timeout) { return Context(Clock::now() + timeout); }

  const std::optional<Clock::time_point>& deadline() const { return deadline_; }
  bool Expired() const { return deadline_ && Clock::now() >= *deadline_; }

 private:
  explicit Context(std::optional<Clock::time_point> deadline) : deadline_(deadline) {}
  std::optional<Clock::time_point> deadline_;
};

}  // namespace commons
