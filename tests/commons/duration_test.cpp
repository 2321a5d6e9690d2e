/*
 * Checks parsing of duration text and its printing, first against tables of text and nanosecond
 * counts, then one against the other. Counts are held in int64_t, so parsing is pinned at the
 * upper limit and printing at both. A failed parse returns an error whose whole message is
 * compared, including the quoted input. Success is asserted before a value is read, so a failing
 * row stops its test.
 */
#include "commons/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace commons {
namespace {

using std::chrono::nanoseconds;

TEST(DurationTest, ParsesEveryUnitSignAndFraction) {
  struct Case {
    const char* text;
    int64_t nanos;
  };
  // Terms add up under one leading sign, and a fraction scales by its own unit: 1h30m is 3600 s +
  // 1800 s = 5400 s, and -1.5h is the same count negated.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"0s", 0},
      {"5m", 300'000'000'000},
      {"1h30m", 5'400'000'000'000},
      {"1.5s", 1'500'000'000},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"300ms", 300'000'000},
      {"2us", 2'000},
      {"2\u00b5s", 2'000},  // micro sign
      {"2\u03bcs", 2'000},  // Greek mu
      {"7ns", 7},
      {"-1.5h", -5'400'000'000'000},
      {"+2s", 2'000'000'000},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},
      {"0.000000001s", 1},
      {"1.0000000000000000001s", 1'000'000'000},  // digits past nanoseconds count for nothing
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.nanos) << c.text;
  }
}

TEST(DurationTest, RejectsWithTheReason) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A unit's text runs up to the next digit, so the second sign in 1s-1s is reported as part of
  // the unit. Overflow can come from the sum alone: 2562047h fits, but adding 48m passes the
  // int64_t limit by about 43 s.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1m30", R"(time: missing unit in duration "1m30")"},
      {"5 m", R"(time: unknown unit " m" in duration "5 m")"},
      {"3d", R"(time: unknown unit "d" in duration "3d")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"2562047h48m", R"(time: invalid duration "2562047h48m")"},
      {"1s-1s", R"(time: unknown unit "s-" in duration "1s-1s")"},
  };
  for (const Case& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_EQ(d.error().message(), c.error);
  }
}

TEST(DurationTest, PrintsWithTheUnitsThatFit) {
  struct Case {
    int64_t nanos;
    const char* text;
  };
  // Below a second one unit carries the fraction; from a minute up, zero minutes and seconds are
  // still printed. The minimum has a magnitude one above the maximum, hence the final 808, so
  // negating it in int64_t would overflow.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'500, "1.5\u00b5s"},
      {750'000'000, "750ms"},
      {1'234'567, "1.234567ms"},
      {2'400'000'000, "2.4s"},
      {1'000'000'000, "1s"},
      {90'000'000'000, "1m30s"},
      {300'000'000'000, "5m0s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'723'004'005'006, "1h2m3.004005006s"},
      {-2'400'000'000, "-2.4s"},
      {-1, "-1ns"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.nanos)), c.text) << c.nanos;
}

TEST(DurationTest, PrintedFormReadsBack) {
  // 1'500 prints with the micro sign, which the parser must accept, and the negative value prints
  // as -1m1.000000001s, so one sign has to cover both terms.
  for (int64_t n : {int64_t{1}, int64_t{1'500}, int64_t{2'437'000'000}, int64_t{-61'000'000'001},
                    int64_t{86'400'000'000'000}}) {
    auto back = ParseDuration(FormatDuration(nanoseconds(n)));
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(back->count(), n);
  }
}

}  // namespace
}  // namespace commons
