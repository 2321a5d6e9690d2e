// Test support: records every entry the process-wide logger is asked to
// write, whatever its level and outputs, while an instance is alive.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace shared::logging {

struct CapturedEntry {
  std::string level;  // "debug", "info", "error", "panic"
  std::string message;
};

class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<CapturedEntry> Entries() const;
  // True when some entry has this level and exactly this message.
  bool Has(std::string_view level, std::string_view message) const;
  // True when some entry has this level and a message containing `part`.
  bool HasContaining(std::string_view level, std::string_view part) const;

  void Record(std::string_view level, std::string_view message);

 private:
  mutable std::mutex mu_;
  std::vector<CapturedEntry> entries_;
};

namespace internal {
extern std::atomic<bool> g_capture_alive;
void RecordCapturedLocked(std::string_view level, std::string_view message);
}  // namespace internal

// The capture in force, if any (called by the logger on every entry; costs
// one load while no capture is alive).
inline void RecordCaptured(std::string_view level, std::string_view message) {
  if (internal::g_capture_alive.load(std::memory_order_acquire))
    internal::RecordCapturedLocked(level, message);
}

}  // namespace shared::logging
