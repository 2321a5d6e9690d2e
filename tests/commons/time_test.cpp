// Times: the zero time, RFC 3339 both ways, Unix nanoseconds and the zone names
// of the plain form.
#include "commons/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

namespace commons {
namespace {

// Year 1 lies far before 1970, so this also covers a large negative count of seconds; the text
// still needs four year digits with leading zeros.
TEST(TimeTest, ZeroTimeIsYearOne) {
  EXPECT_EQ(FormatRFC3339(Time::Zero()), "0001-01-01T00:00:00Z");
}

TEST(TimeTest, FormatTrimsFractionAndWritesOffset) {
  // 2017-09-14T01:21:33Z
  const int64_t s = 1505352093;
  // Offset 0 is written as Z and a zero fraction leaves no decimal point.
  EXPECT_EQ(FormatRFC3339({s, 0, 0}), "2017-09-14T01:21:33Z");
  EXPECT_EQ(FormatRFC3339({s, 123456789, 9 * 3600}), "2017-09-14T10:21:33.123456789+09:00");
  // The offset moves the wall clock and not the instant: 01:21:33 less 5 h 30 min is 19:51:33 on
  // the day before. The fraction 120000000 drops its seven trailing zeros and becomes .12.
  EXPECT_EQ(FormatRFC3339({s, 120000000, -(5 * 3600 + 30 * 60)}), "2017-09-13T19:51:33.12-05:30");
}

TEST(TimeTest, UnixNanosIgnoresTheOffset) {
  struct Case {
    Time t;
    int64_t nanos;
  };
  // Nanoseconds count forward from the second, before the epoch too: -2 s plus 999999999 ns is
  // -1000000001. The second and third rows differ only in their offset and must give the same
  // number.
  const Case cases[] = {
      {{0, 0, 0}, 0},
      {{1505352093, 123456789, 0}, 1505352093123456789},
      {{1505352093, 123456789, 9 * 3600}, 1505352093123456789},
      {{-1, 500000000, 0}, -500000000},  // half a second before the epoch
      {{-2, 999999999, -3600}, -1000000001},
  };
  for (const Case& c : cases) EXPECT_EQ(UnixNanos(c.t), c.nanos) << c.t.seconds;
}

// Text comes back unchanged only if the offset is kept beside the instant; these inputs are
// already in the form the formatter writes, with no trailing zeros in the fraction.
TEST(TimeTest, ParseRoundTrips) {
  for (const char* text : {"2017-09-14T10:21:33.123456789+09:00", "0001-01-01T00:00:00Z",
                           "2024-02-29T23:59:59.5-05:30", "1969-12-31T23:59:59Z"}) {
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(FormatRFC3339(*t), text);
  }
}

// Every part is required and checked: the zone, the T, a digit after the point, the colon in the
// offset, a month up to 12 and a day that exists in that year (2023 has no 29 February).
TEST(TimeTest, ParseRejects) {
  for (const char* text :
       {"", "2017-09-14", "2017-09-14T10:21:33", "2017-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
        "2017-09-14T10:21:33.Z", "2017-09-14T10:21:33Zjunk", "2017-09-14 10:21:33Z",
        "2017-09-14T10:21:33+0900"}) {
    EXPECT_FALSE(ParseRFC3339(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace commons

namespace commons {
namespace {

// The zone rules depend on the local zone: pin it for these cases.
class PlainFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // Copied before setenv, which may invalidate the pointer from getenv. An unset TZ leaves
    // saved_ empty, so TearDown can tell it from a TZ set to nothing.
    if (tz != nullptr) saved_ = tz;
    setenv("TZ", "Asia/Seoul", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(PlainFormatTest, ZoneNameRules) {
  struct Case {
    const char* stored;
    const char* plain;
  };
  // An offset equal to the local zone's takes its name, KST here. Z reads UTC, while +00:00 has
  // the same offset but keeps a numeric name, so parsing must preserve that difference.
  const Case cases[] = {
      {"2017-09-14T10:21:33.123456789+09:00", "2017-09-14 10:21:33.123456789 +0900 KST"},
      {"2017-09-14T01:21:33Z", "2017-09-14 01:21:33 +0000 UTC"},
      {"2017-09-14T01:21:33+00:00", "2017-09-14 01:21:33 +0000 +0000"},
      {"2017-09-13T20:21:33.5-05:00", "2017-09-13 20:21:33.5 -0500 -0500"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.stored);
    ASSERT_TRUE(t.has_value()) << c.stored;
    EXPECT_EQ(FormatPlain(*t), c.plain) << c.stored;
  }
  // The current time carries the local offset, so the pinned zone names it.
  const Time now = Time::Now();
  EXPECT_EQ(ZoneName(now), "KST");
}

}  // namespace
}  // namespace commons
