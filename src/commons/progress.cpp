// The records behind the watchdog's question "does every task answer?": one
// slot per taking-part thread, holding when its current step began.
#include "commons/progress.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "commons/mutex.h"
#include "commons/thread_annotations.h"

namespace commons {

struct ProgressTask::Slot {
  const char* name;
  // Steady-clock nanoseconds at which the current step began; 0 while the
  // task waits.
  std::atomic<int64_t> step_since;
};

namespace {

std::atomic<bool> enabled{false};

int64_t Now() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  // Never 0, which means "waiting".
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

// Made at the first use and never destroyed: tasks may outlive the statics.
struct Registry {
  Mutex mutex;
  std::vector<ProgressTask::Slot*> slots GUARDED_BY(mutex);
};
Registry& Slots() {
  static Registry* registry = new Registry;
  return *registry;
}

thread_local ProgressTask::Slot* current = nullptr;

}  // namespace

void EnableProgress() {
  (void)Slots();
  enabled.store(true, std::memory_order_release);
}

ProgressTask::ProgressTask(const char* name) {
  if (!enabled.load(std::memory_order_acquire)) return;
  slot_ = new Slot{name, Now()};
  {
    Registry& r = Slots();
    MutexLock lock(r.mutex);
    r.slots.push_back(slot_);
  }
  outer_ = current;
  current = slot_;
}

ProgressTask::~ProgressTask() {
  if (slot_ == nullptr) return;
  current = outer_;
  {
    Registry& r = Slots();
    MutexLock lock(r.mutex);
    std::erase(r.slots, slot_);
  }
  delete slot_;
}

ProgressWaiting::ProgressWaiting() : slot_(current) {
  if (slot_ != nullptr) saved_ = slot_->step_since.exchange(0, std::memory_order_relaxed);
}

ProgressWaiting::~ProgressWaiting() {
  // The step that follows the wait is a new one; a wait inside a wait leaves
  // the task waiting.
  if (slot_ != nullptr) slot_->step_since.store(saved_ != 0 ? Now() : 0, std::memory_order_relaxed);
}

ProgressStep::ProgressStep() : slot_(current) {
  if (slot_ == nullptr) return;
  saved_ = slot_->step_since.load(std::memory_order_relaxed);
  if (saved_ == 0) slot_->step_since.store(Now(), std::memory_order_relaxed);
}

ProgressStep::~ProgressStep() {
  if (slot_ != nullptr && saved_ == 0) slot_->step_since.store(0, std::memory_order_relaxed);
}

std::optional<std::string> StuckTask(std::chrono::nanoseconds bound) {
  if (!enabled.load(std::memory_order_acquire)) return std::nullopt;
  const int64_t now = Now();
  Registry& r = Slots();
  MutexLock lock(r.mutex);
  for (const ProgressTask::Slot* slot : r.slots) {
    const int64_t since = slot->step_since.load(std::memory_order_relaxed);
    if (since != 0 && now - since > bound.count()) return std::string(slot->name);
  }
  return std::nullopt;
}

}  // namespace commons
