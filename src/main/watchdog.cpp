// The watchdog's beat: WATCHDOG=1 unless some task has been in one step for
// longer than the period.
#include "main/watchdog.h"

#include "commons/duration.h"
#include "commons/progress.h"
#include "shared/logging/logger.h"

namespace main_unit {

Watchdog::Watchdog(Notifier& notifier, std::chrono::nanoseconds period)
    : notifier_(notifier), period_(period) {
  commons::EnableProgress();
}

bool Watchdog::Beat() {
  if (const auto stuck = commons::StuckTask(period_)) {
    if (!stuck_reported_) {
      stuck_reported_ = true;
      shared::logging::Log().Error("Probe: " + *stuck + " has not answered for " +
                                   commons::FormatDuration(period_) + ", watchdog stopped");
    }
    return false;
  }
  stuck_reported_ = false;
  notifier_.Send("WATCHDOG=1");
  return true;
}

}  // namespace main_unit
