// The tests' capture: a sink installed in front of the process-wide one for
// the capture's life.
#include "shared/logging/capture.h"

namespace shared::logging {

// Records each entry in its capture, then hands it on to the sink that was
// in force before. Detached when the capture ends; a task that picked it up
// just before may still be inside, so it is never destroyed.
class Capture::Tap final : public EntrySink {
 public:
  Tap(Capture& capture, EntrySink* next) : capture_(&capture), next_(next) {}

  Level level() const override { return Level::kDebug; }

  void Write(Level level, std::string_view message, const std::source_location& loc) override {
    commons::MutexLock lock(mutex_);
    if (capture_ != nullptr) capture_->Record(LevelName(level), message);
    if (next_ != nullptr) next_->Write(level, message, loc);
  }

  void Sync() override {
    commons::MutexLock lock(mutex_);
    if (next_ != nullptr) next_->Sync();
  }

  void Detach() {
    commons::MutexLock lock(mutex_);
    capture_ = nullptr;
    next_ = nullptr;
  }

 private:
  commons::Mutex mutex_;
  Capture* capture_ GUARDED_BY(mutex_);
  EntrySink* next_ GUARDED_BY(mutex_);
};

namespace {

// Detached taps, kept for the process's life.
void Retire(std::unique_ptr<EntrySink> tap) {
  static commons::Mutex mutex;
  static auto* retired PT_GUARDED_BY(mutex) = new std::vector<std::unique_ptr<EntrySink>>();
  commons::MutexLock lock(mutex);
  retired->push_back(std::move(tap));
}

}  // namespace

Capture::Capture() {
  // Entries logged between the two steps are lost; the capture starts after.
  previous_ = Install(nullptr);
  auto tap = std::make_unique<Tap>(*this, previous_.get());
  tap_ = tap.get();
  (void)Install(std::move(tap));
}

Capture::~Capture() {
  auto tap = Install(std::move(previous_));
  tap_->Detach();
  Retire(std::move(tap));
}

std::vector<CapturedEntry> Capture::Entries() const {
  commons::MutexLock lock(mutex_);
  return entries_;
}

bool Capture::Has(std::string_view level, std::string_view message) const {
  commons::MutexLock lock(mutex_);
  for (const auto& e : entries_) {
    if (e.level == level && e.message == message) return true;
  }
  return false;
}

bool Capture::HasContaining(std::string_view level, std::string_view part) const {
  commons::MutexLock lock(mutex_);
  for (const auto& e : entries_) {
    if (e.level == level && e.message.find(part) != std::string::npos) return true;
  }
  return false;
}

void Capture::Record(std::string_view level, std::string_view message) {
  commons::MutexLock lock(mutex_);
  entries_.push_back({std::string(level), std::string(message)});
}

}  // namespace shared::logging
