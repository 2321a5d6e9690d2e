// How many handshakes the substitute server may complete: a token bucket
// refilled at the given rate that holds a tenth of a second's worth, and at
// least three, so that one agent's three handshakes (admission, probe,
// metrics), which come back to back, can all pass. Used on the server's one
// thread only.
#pragma once

#include <algorithm>
#include <chrono>

namespace central_sim {

class HandshakeBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HandshakeBudget(unsigned per_second, Clock::time_point now = Clock::now())
      : rate_(per_second),
        capacity_(std::max(3.0, per_second / 10.0)),
        tokens_(capacity_),
        last_(now) {}

  // True when one more handshake may complete at `now`; it is then counted.
  bool Take(Clock::time_point now = Clock::now()) {
    const std::chrono::duration<double> passed = now - last_;
    last_ = std::max(last_, now);
    tokens_ = std::min(capacity_, tokens_ + std::max(0.0, passed.count()) * rate_);
    if (tokens_ < 1.0) return false;
    tokens_ -= 1.0;
    return true;
  }

 private:
  double rate_;
  double capacity_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace central_sim
