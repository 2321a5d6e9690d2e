// Test support: records every entry the process-wide logger is asked to
// write, whatever its level and outputs, while an instance is alive. The
// agent never makes one, so its logging pays nothing for it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/mutex.h"
#include "commons/thread_annotations.h"
#include "shared/logging/entry_sink.h"

namespace shared::logging {

struct CapturedEntry {
  std::string level;  // "debug", "info", "error", "panic"
  std::string message;
};

// Puts a recording sink in front of the installed one, which still gets
// every entry it takes. Captures end in the reverse order of their making.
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
  class Tap;

  mutable commons::Mutex mutex_;
  std::vector<CapturedEntry> entries_ GUARDED_BY(mutex_);
  std::unique_ptr<EntrySink> previous_;  // the sink in force before this one
  Tap* tap_;                             // installed while this capture lives
};

}  // namespace shared::logging
