// The state documents' values held in memory until a save stores them.
#include "commons/held_state.h"

namespace commons {

void HeldState::HoldKey(const std::string& key) {
  if (key.empty()) return;
  std::lock_guard lock(mu_);
  key_ = key;
}

std::optional<std::string> HeldState::Key() const {
  std::lock_guard lock(mu_);
  return key_;
}

void HeldState::KeyStored(const std::string& key) {
  std::lock_guard lock(mu_);
  if (key_ == key) key_.reset();
}

void HeldState::HoldId(const std::string& id) {
  std::lock_guard lock(mu_);
  id_ = id;
}

void HeldState::IdStored() {
  std::lock_guard lock(mu_);
  id_.reset();
}

std::optional<std::string> HeldState::Id() const {
  std::lock_guard lock(mu_);
  return id_;
}

}  // namespace commons
