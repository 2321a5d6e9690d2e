#include "shared/logging/capture.h"

#include <atomic>

namespace shared::logging {
namespace {
std::mutex g_capture_mu;
Capture* g_capture = nullptr;
}  // namespace

namespace internal {
// Lets every entry skip the lock while no capture is alive.
std::atomic<bool> g_capture_alive{false};
}  // namespace internal
using internal::g_capture_alive;

Capture::Capture() {
  std::lock_guard lock(g_capture_mu);
  g_capture = this;
  g_capture_alive.store(true, std::memory_order_release);
}

Capture::~Capture() {
  std::lock_guard lock(g_capture_mu);
  if (g_capture == this) {
    g_capture = nullptr;
    g_capture_alive.store(false, std::memory_order_release);
  }
}

std::vector<CapturedEntry> Capture::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

bool Capture::Has(std::string_view level, std::string_view message) const {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    if (e.level == level && e.message == message) return true;
  }
  return false;
}

bool Capture::HasContaining(std::string_view level, std::string_view part) const {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    if (e.level == level && e.message.find(part) != std::string::npos) return true;
  }
  return false;
}

void Capture::Record(std::string_view level, std::string_view message) {
  std::lock_guard lock(mu_);
  entries_.push_back({std::string(level), std::string(message)});
}

void internal::RecordCapturedLocked(std::string_view level, std::string_view message) {
  std::lock_guard lock(g_capture_mu);
  if (g_capture != nullptr) g_capture->Record(level, message);
}

}  // namespace shared::logging
