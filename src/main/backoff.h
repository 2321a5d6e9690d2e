// When the agent tries its road again: the settings of the "reconnect"
// record and the back-off between attempts. Delays start at one second,
// double up to the maximum, and each is drawn between half and all of its
// value, so that a fleet whose server restarted does not return in step.
// Once a round's connections have stayed open for a minute, the next delay
// starts from one second again.
// A server that refused with a wait of its own (Retry-After) is not tried
// before that wait is over: the delay is then at least the wait, spread over
// up to a fifth more, and never past the maximum.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "commons/error.h"
#include "config/config.h"

namespace main_unit {

struct ReconnectSettings {
  bool enabled = false;
  std::chrono::nanoseconds max_delay = std::chrono::minutes(5);
};

inline constexpr std::chrono::nanoseconds kFirstDelay = std::chrono::seconds(1);
// The least maxDelay an operator may set.
inline constexpr std::chrono::nanoseconds kLeastMaxDelay = std::chrono::seconds(1);
// How long a round's connections stay open before the delays start over.
inline constexpr std::chrono::nanoseconds kSteadyRound = std::chrono::seconds(60);

// The settings a loaded record asks for; a maxDelay below one second is an
// error.
commons::Result<ReconnectSettings> ReconnectSettingsOf(const config::ReconnectConfig& record);

// Not thread-safe: one task asks for the delays and reports the openings.
class Backoff {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Uniform in [0, 1).
  using Random = std::function<double()>;

  // A maximum below the first delay caps that one too.
  Backoff(std::chrono::nanoseconds max_delay, Random random, Clock clock);
  // With a random source seeded from the system and the steady clock.
  explicit Backoff(std::chrono::nanoseconds max_delay);

  // The round's connections are all open from now on.
  void Opened();
  // The delay before the next attempt, whole milliseconds; `asked` is the
  // wait the server asked for, if it did. The delays grow alike either way.
  std::chrono::nanoseconds Next(std::optional<std::chrono::nanoseconds> asked = std::nullopt);

 private:
  std::chrono::nanoseconds max_delay_;
  Random random_;
  Clock clock_;
  std::chrono::nanoseconds base_;  // the value the next delay is drawn from
  std::optional<std::chrono::steady_clock::time_point> opened_at_;
};

}  // namespace main_unit
