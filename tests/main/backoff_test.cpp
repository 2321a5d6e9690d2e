// The back-off between reconnection attempts, with a scripted random source
// and clock, and the settings read from the "reconnect" record.
#include "main/backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <vector>

namespace main_unit {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

struct Script {
  double random = 0;
  Clock::time_point now{};
};

Backoff Scripted(std::chrono::nanoseconds max_delay, Script& script) {
  return Backoff(
      max_delay, [&script] { return script.random; }, [&script] { return script.now; });
}

std::vector<milliseconds> Draw(Backoff& backoff, int n) {
  std::vector<milliseconds> out;
  for (int i = 0; i < n; ++i) out.push_back(std::chrono::floor<milliseconds>(backoff.Next()));
  return out;
}

TEST(BackoffTest, DoublesFromOneSecondUpToTheMaximumBetweenHalfAndAll) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds max_delay;
    double random;
    std::vector<milliseconds> want;
  };
  const Case cases[] = {
      {"lowest draws", 5s, 0.0, {500ms, 1000ms, 2000ms, 2500ms, 2500ms}},
      {"highest draws", 5s, 0.99999999, {999ms, 1999ms, 3999ms, 4999ms, 4999ms}},
      {"middle", 5min, 0.5, {750ms, 1500ms, 3000ms, 6000ms, 12000ms}},
      {"maximum of one second", 1s, 0.0, {500ms, 500ms, 500ms}},
      {"maximum between two doublings", 3s, 0.0, {500ms, 1000ms, 1500ms, 1500ms}},
      {"maximum below the first delay", 100ms, 0.0, {50ms, 50ms}},
  };
  for (const Case& c : cases) {
    Script script{.random = c.random};
    Backoff backoff = Scripted(c.max_delay, script);
    EXPECT_EQ(Draw(backoff, static_cast<int>(c.want.size())), c.want) << c.name;
  }
}

TEST(BackoffTest, SystemRandomSpreadsTheDelaysOverTheWholeRange) {
  Backoff backoff(1s);
  std::set<milliseconds> seen;
  for (int i = 0; i < 200; ++i) {
    const auto d = backoff.Next();
    ASSERT_GE(d, 500ms);
    ASSERT_LE(d, 1s);
    EXPECT_EQ(d % 1ms, 0ns) << "whole milliseconds";
    seen.insert(std::chrono::floor<milliseconds>(d));
  }
  // 200 draws out of 500 values: a fixed or badly spread source shows here.
  EXPECT_GT(seen.size(), 100u);
  EXPECT_LT(*seen.begin(), 600ms);
  EXPECT_GT(*seen.rbegin(), 900ms);
}

TEST(BackoffTest, ARoundThatStayedOpenForAMinuteStartsOverFromOneSecond) {
  Script script;
  Backoff backoff = Scripted(5min, script);
  EXPECT_EQ(Draw(backoff, 3), (std::vector<milliseconds>{500ms, 1000ms, 2000ms}));

  // Open, then lost just short of a minute: the doubling goes on.
  backoff.Opened();
  script.now += 59s;
  EXPECT_EQ(Draw(backoff, 1), std::vector<milliseconds>{4000ms});

  // Open for a full minute: back to one second.
  backoff.Opened();
  script.now += 60s;
  EXPECT_EQ(Draw(backoff, 2), (std::vector<milliseconds>{500ms, 1000ms}));

  // The opening counts for the one round it was reported in.
  script.now += 10min;
  EXPECT_EQ(Draw(backoff, 1), std::vector<milliseconds>{2000ms});

  // The latest opening of a round counts (the probe connections after the
  // admission's).
  backoff.Opened();
  script.now += 50s;
  backoff.Opened();
  script.now += 20s;
  EXPECT_EQ(Draw(backoff, 1), std::vector<milliseconds>{4000ms});
}

// The server's wait is a floor under the drawn delay, spread by up to a
// fifth more and capped at the maximum; the doubling goes on underneath.
TEST(BackoffTest, TheServersWaitIsKeptSpreadAndCapped) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds max_delay;
    double random;
    std::optional<std::chrono::nanoseconds> asked;
    std::vector<milliseconds> want;
  };
  const Case cases[] = {
      {"lowest spread", 5min, 0.0, 2s, {2000ms, 2000ms, 2000ms, 4000ms, 8000ms}},
      {"highest spread", 5min, 0.99999999, 2s, {2400ms, 2400ms, 3999ms, 7999ms}},
      {"middle", 5min, 0.5, 10s, {11000ms, 11000ms, 11000ms, 11000ms, 12000ms}},
      {"capped at the maximum", 3s, 0.99999999, 10s, {3000ms, 3000ms, 3000ms}},
      {"a wait of years",
       5min,
       0.5,
       std::chrono::nanoseconds(std::chrono::hours(24 * 365 * 30)),
       {300000ms, 300000ms}},
      {"never cut short", 5min, 0.0, 2s + 300us, {2001ms}},
      {"no wait at all", 5min, 0.0, 0s, {500ms, 1000ms, 2000ms}},
      {"not asked", 5min, 0.0, std::nullopt, {500ms, 1000ms, 2000ms}},
  };
  for (const Case& c : cases) {
    Script script{.random = c.random};
    Backoff backoff = Scripted(c.max_delay, script);
    std::vector<milliseconds> got;
    for (size_t i = 0; i < c.want.size(); ++i) {
      const auto d = backoff.Next(c.asked);
      EXPECT_EQ(d % 1ms, 0ns) << c.name;
      got.push_back(std::chrono::floor<milliseconds>(d));
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ReconnectSettingsTest, FromTheRecord) {
  const auto absent = ReconnectSettingsOf({});
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->enabled);
  EXPECT_EQ(absent->max_delay, 5min);

  const auto set = ReconnectSettingsOf({.Enabled = true, .MaxDelay = 1s});
  ASSERT_TRUE(set.has_value());
  EXPECT_TRUE(set->enabled);
  EXPECT_EQ(set->max_delay, 1s);

  for (const auto low : {std::chrono::nanoseconds(999ms), std::chrono::nanoseconds(0),
                         std::chrono::nanoseconds(-5s)}) {
    const auto refused = ReconnectSettingsOf({.Enabled = true, .MaxDelay = low});
    ASSERT_FALSE(refused.has_value()) << low.count();
    EXPECT_EQ(refused.error().message().rfind("reconnect maxDelay[", 0), 0u);
    EXPECT_NE(refused.error().message().find("] is below 1s"), std::string::npos);
  }
  // Below the least, even while off: the record is wrong either way.
  EXPECT_FALSE(ReconnectSettingsOf({.Enabled = false, .MaxDelay = 500ms}).has_value());
}

}  // namespace
}  // namespace main_unit
