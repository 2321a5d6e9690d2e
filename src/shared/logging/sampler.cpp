// The sampler: per level and per message, counters updated without a lock so
// that logging threads never wait on one another.
#include "shared/logging/sampler.h"

namespace shared::logging {
namespace {
constexpr size_t kLevelCount = 7;
}

uint32_t Fnv1a32(std::string_view text) {
  uint32_t hash = 2166136261u;
  for (const char c : text) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 16777619u;
  }
  return hash;
}

Sampler::Sampler(int64_t initial, int64_t thereafter)
    : initial_(initial),
      thereafter_(thereafter),
      counters_(std::make_unique<Counter[]>(kLevelCount * kCountersPerLevel)) {}

bool Sampler::Keep(Level level, std::string_view message, int64_t now_nanos) {
  const size_t index = static_cast<size_t>(static_cast<int>(level) + 1) * kCountersPerLevel +
                       (Fnv1a32(message) & (kCountersPerLevel - 1));
  Counter& counter = counters_[index];

  uint64_t n = 0;
  int64_t end = counter.window_end.load(std::memory_order_acquire);
  if (now_nanos >= end && counter.window_end.compare_exchange_strong(end, now_nanos + kWindowNanos,
                                                                     std::memory_order_acq_rel)) {
    // This entry opens the window.
    counter.count.store(1, std::memory_order_release);
    n = 1;
  } else {
    // Within the window, or another entry opened it just now: count within it.
    n = counter.count.fetch_add(1, std::memory_order_acq_rel) + 1;
  }

  const auto count = static_cast<int64_t>(n);
  if (count <= initial_) return true;
  if (thereafter_ <= 0) return false;
  return (count - initial_) % thereafter_ == 0;
}

}  // namespace shared::logging
