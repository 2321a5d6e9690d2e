// The reconnection settings and the back-off between attempts.
#include "main/backoff.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <random>

#include "commons/duration.h"

namespace main_unit {

// Turns the loaded reconnect record into settings and computes the wait before each new attempt.
// Backoff keeps a base that doubles with every Next, draws the delay from its upper half, and lets
// a wait asked by the server raise the result. Opened notes when the connections came up, and the
// following Next uses that to decide whether the base starts over.
commons::Result<ReconnectSettings> ReconnectSettingsOf(const config::ReconnectConfig& record) {
  ReconnectSettings settings;
  settings.enabled = record.Enabled;
  if (record.MaxDelay) {
    if (*record.MaxDelay < kLeastMaxDelay) {
      return commons::Fail(fmt::format("reconnect maxDelay[{}] is below {}",
                                       commons::FormatDuration(*record.MaxDelay),
                                       commons::FormatDuration(kLeastMaxDelay)));
    }
    settings.max_delay = *record.MaxDelay;
  }
  return settings;
}

Backoff::Backoff(std::chrono::nanoseconds max_delay, Random random, Clock clock)
    : max_delay_(max_delay),
      random_(std::move(random)),
      clock_(std::move(clock)),
      base_(std::min(kFirstDelay, max_delay)) {}

// The engine is held by pointer so that the lambda, whose captures are const, can still advance
// it; copies of the function share one sequence.
Backoff::Backoff(std::chrono::nanoseconds max_delay)
    : Backoff(
          max_delay,
          [engine = std::make_shared<std::mt19937_64>(std::random_device{}())] {
            return std::uniform_real_distribution<double>(0.0, 1.0)(*engine);
          },
          [] { return std::chrono::steady_clock::now(); }) {}

void Backoff::Opened() { opened_at_ = clock_(); }

std::chrono::nanoseconds Backoff::Next(std::optional<std::chrono::nanoseconds> asked) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  // The opening is used up by this call, so a round that never opened, or closed too soon, leaves
  // the base growing.
  if (opened_at_ && clock_() - *opened_at_ >= kSteadyRound)
    base_ = std::min(kFirstDelay, max_delay_);
  opened_at_.reset();
  // With a base of 4 s and a draw of 0.5 this gives 2 s + 1 s = 3 s.
  const auto half = base_ / 2;
  const double r = std::clamp(random_(), 0.0, 1.0);
  const auto drawn = half + std::chrono::duration_cast<nanoseconds>((base_ - half) * r);
  // Compared with half the maximum before doubling, so the product can't overflow or pass it. With
  // five minutes, 128 s goes to 256 s and then to 300 s.
  base_ = base_ > max_delay_ / 2 ? max_delay_ : base_ * 2;
  // Whole milliseconds print short ("2.437s") and are fine enough to spread a fleet.
  nanoseconds delay =
      std::max(nanoseconds(std::chrono::floor<milliseconds>(drawn)), nanoseconds(milliseconds(1)));
  if (asked && *asked > nanoseconds::zero()) {
    // Capped first: a wait of years must not overflow the spread.
    const nanoseconds wait = std::min(*asked, max_delay_);
    // At most a fifth is added: a wait of 10 s with a draw of 0.5 becomes 11 s.
    const double spread = std::clamp(random_(), 0.0, 1.0) / 5;
    const auto spread_wait =
        wait + std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double, std::nano>(
                   static_cast<double>(wait.count()) * spread));
    // Rounded up, so that the server's wait is never cut short.
    delay = std::max(delay, nanoseconds(std::chrono::ceil<milliseconds>(spread_wait)));
  }
  // The maximum wins over everything, including a longer wait asked by the server.
  return std::min(delay, max_delay_);
}

}  // namespace main_unit
