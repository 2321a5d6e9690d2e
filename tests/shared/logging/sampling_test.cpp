// The sampler: its windows, counters per level and message, shared hash slots,
// and threads racing on one counter.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <source_location>
#include <string>
#include <thread>

#include "shared/logging/sampler.h"
#include "test_util.h"

namespace {

using shared::logging::Level;
using shared::logging::LoggingConfig;

constexpr int64_t kSecond = 1000000000;

// Logs `message` at each of the given times (nanoseconds) and returns the
// times of the entries written.
std::vector<int64_t> Written(int64_t initial, int64_t thereafter,
                             const std::vector<std::pair<Level, std::string>>& entries,
                             const std::vector<int64_t>& times) {
  LoggingConfig config = logtest::ExampleConfig();
  config.Level = Level::kDebug;
  config.EncoderConfig.EncodeTime = "nanos";
  config.Sampling = shared::logging::SamplingConfig{initial, thereafter};
  size_t next = 0;
  logtest::MemoryLogger ml(config, [&] {
    const int64_t t = times[next++];
    return commons::Time{t / kSecond, static_cast<int32_t>(t % kSecond), 0};
  });
  for (const auto& [level, message] : entries)
    ml.core->Write(level, message, std::source_location::current());
  std::vector<int64_t> out;
  for (const auto& line : ml.lines()) out.push_back(boost::json::parse(line).at("ts").as_int64());
  return out;
}

std::vector<int64_t> Ticks(int64_t base, int n) {
  std::vector<int64_t> t;
  for (int i = 0; i < n; ++i) t.push_back(base + i);
  return t;
}

TEST(Sampling, InitialThenEveryThereafterWithinOneSecond) {
  const int64_t base = 1505352093 * kSecond;
  const std::vector<std::pair<Level, std::string>> same(10, {Level::kInfo, "same"});
  // Counts 1, 2, 5 and 8.
  EXPECT_EQ(Written(2, 3, same, Ticks(base, 10)),
            (std::vector<int64_t>{base, base + 1, base + 4, base + 7}));
  // Thereafter 0: nothing past the first entries of the window.
  EXPECT_EQ(Written(2, 0, same, Ticks(base, 10)), (std::vector<int64_t>{base, base + 1}));
}

TEST(Sampling, ANewWindowOpensAfterOneSecond) {
  const int64_t base = 1505352093 * kSecond;
  const std::vector<std::pair<Level, std::string>> same(5, {Level::kInfo, "same"});
  // The window opened at base closes at base + 1s; the entry then counts 1.
  const std::vector<int64_t> times = {base, base + 10, base + kSecond - 1, base + kSecond,
                                      base + kSecond + 5};
  EXPECT_EQ(Written(1, 0, same, times), (std::vector<int64_t>{base, base + kSecond}));
}

TEST(Sampling, CountersArePerLevelAndMessage) {
  const int64_t base = 1505352093 * kSecond;
  const std::vector<std::pair<Level, std::string>> entries = {{Level::kInfo, "a"},
                                                              {Level::kInfo, "a"},
                                                              {Level::kError, "a"},
                                                              {Level::kInfo, "b"},
                                                              {Level::kDebug, "a"}};
  EXPECT_EQ(Written(1, 0, entries, Ticks(base, 5)),
            (std::vector<int64_t>{base, base + 2, base + 3, base + 4}));
}

TEST(Sampling, MessagesShareACounterByTheLow12BitsOfTheirHash) {
  EXPECT_EQ(shared::logging::Fnv1a32(""), 2166136261u);
  EXPECT_EQ(shared::logging::Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(shared::logging::Fnv1a32("foobar"), 0xbf9cf968u);

  // Find two different messages with the same low 12 bits: they count together.
  const uint32_t want = shared::logging::Fnv1a32("m0") & 0xfff;
  std::string other;
  for (int i = 1; other.empty(); ++i) {
    const std::string candidate = "m" + std::to_string(i);
    if ((shared::logging::Fnv1a32(candidate) & 0xfff) == want) other = candidate;
  }
  shared::logging::Sampler sampler(1, 0);
  EXPECT_TRUE(sampler.Keep(Level::kInfo, "m0", 100));
  EXPECT_FALSE(sampler.Keep(Level::kInfo, other, 101));
}

// Threads racing on one counter: at least the first entries get through and
// at most one extra per thread that raced to open the window.
TEST(Sampling, ConcurrentCountsStayBounded) {
  constexpr int kThreads = 8, kPerThread = 2000, kInitial = 100;
  LoggingConfig config = logtest::ExampleConfig();
  config.Sampling = shared::logging::SamplingConfig{kInitial, 0};
  logtest::MemoryLogger ml(config);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i)
        ml.core->Write(Level::kInfo, "hot", std::source_location::current());
    });
  }
  for (auto& th : threads) th.join();
  const size_t written = ml.lines().size();
  EXPECT_GE(written, static_cast<size_t>(kInitial));
  EXPECT_LE(written, static_cast<size_t>(kInitial + kThreads));
}

}  // namespace
