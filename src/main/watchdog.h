// The service manager's watchdog: WATCHDOG=1 at half the period it asked
// for, sent from the main task's signal wait, and only while the agent makes
// progress. The main task answers by beating at all; the background task
// and the connections' readers answer as commons/progress.h says: while they
// wait for something from outside, however long (days waiting for an
// acceptance, a quiet connection), and while their current step (a dial, a
// save, a callback) has run for less than one period. A task stuck in a step
// stops the beats; the manager then ends the agent within another period.
#pragma once

#include <chrono>

#include "main/notifier.h"

namespace main_unit {

class Watchdog {
 public:
  // Turns the progress records on: make it before the tasks that take part
  // (the background task, the readers) start. `notifier` outlives it.
  Watchdog(Notifier& notifier, std::chrono::nanoseconds period);

  // How often the main task beats: half the period.
  std::chrono::nanoseconds interval() const { return period_ / 2; }

  // Sends WATCHDOG=1 when every task answers, else logs once which one has
  // not (until one beat goes out again). Returns whether it sent. Main task.
  bool Beat();

 private:
  Notifier& notifier_;
  const std::chrono::nanoseconds period_;
  bool stuck_reported_ = false;
};

}  // namespace main_unit
