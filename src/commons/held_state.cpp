// The state documents' values held in memory until a save stores them.
#include "commons/held_state.h"

namespace commons {

void HeldState::HoldKey(const std::string& key) {
  if (key.empty()) return;
  MutexLock lock(mutex_);
  key_ = key;
}

std::optional<std::string> HeldState::Key() const {
  MutexLock lock(mutex_);
  return key_;
}

void HeldState::KeyStored(const std::string& key) {
  MutexLock lock(mutex_);
  if (key_ == key) key_.reset();
}

void HeldState::HoldId(const std::string& id) {
  MutexLock lock(mutex_);
  id_ = id;
}

void HeldState::IdStored() {
  MutexLock lock(mutex_);
  id_.reset();
}

std::optional<std::string> HeldState::Id() const {
  MutexLock lock(mutex_);
  return id_;
}

}  // namespace commons
