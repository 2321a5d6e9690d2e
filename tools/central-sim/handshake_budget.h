// How many handshakes the substitute server may complete: at most the given
// number in any one second (a sliding window over the latest completions).
// The window holds a whole second's worth, so an agent whose first handshake
// gets through usually gets its next two through as well; a bucket that
// holds less than three would refuse every agent's third handshake when
// they come back to back. Used on the server's one thread only.
#pragma once

#include <chrono>
#include <deque>

namespace central_sim {

class HandshakeBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HandshakeBudget(unsigned per_second) : per_second_(per_second) {}

  // True when one more handshake may complete at `now`; it is then counted.
  bool Take(Clock::time_point now = Clock::now()) {
    while (!recent_.empty() && now - recent_.front() >= std::chrono::seconds(1)) {
      recent_.pop_front();
    }
    if (recent_.size() >= per_second_) return false;
    recent_.push_back(now);
    return true;
  }

 private:
  size_t per_second_;
  std::deque<Clock::time_point> recent_;  // the completions of the last second, oldest first
};

}  // namespace central_sim
