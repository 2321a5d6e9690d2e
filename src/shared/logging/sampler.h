// Per level and per message text, lets through the first `initial` entries of
// each one-second window and then every `thereafter`-th. Messages share one
// of 4,096 counters per level, chosen by the low 12 bits of their FNV-1a hash.
//
// With `thereafter` 0 (or below) every entry past `initial` in a window is
// dropped: there is no "every 0th" to let through.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "shared/logging/level.h"

namespace shared::logging {

class Sampler {
 public:
  static constexpr int64_t kWindowNanos = 1000000000;
  static constexpr size_t kCountersPerLevel = 4096;

  Sampler(int64_t initial, int64_t thereafter);

  // Counts the entry; true when it is to be written. `now_nanos` is the
  // entry's time in nanoseconds since the Unix epoch.
  bool Keep(shared::logging::Level level, std::string_view message, int64_t now_nanos);

 private:
  struct Counter {
    std::atomic<int64_t> window_end{0};
    std::atomic<uint64_t> count{0};
  };

  int64_t initial_;
  int64_t thereafter_;
  std::unique_ptr<Counter[]> counters_;
};

uint32_t Fnv1a32(std::string_view text);

}  // namespace shared::logging
