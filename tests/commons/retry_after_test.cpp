// Retry-After as a server may send it: seconds, the three date forms, and
// what must be ignored; and the wait an error carries through its wraps.
#include "commons/retry_after.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "commons/error.h"
#include "commons/handler.h"

namespace commons {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Sun, 06 Nov 1994 08:49:37 GMT, half a second in.
std::chrono::system_clock::time_point Now() {
  using namespace std::chrono;
  return sys_days(year(1994) / November / 6) + 8h + 49min + 37s + 500ms;
}

TEST(RetryAfterTest, ReadsSecondsAndDates) {
  struct Case {
    std::string value;
    std::optional<nanoseconds> want;
  };
  const Case cases[] = {
      {"2", 2s},
      {"0", 0s},
      {"  120\t", 120s},
      {"007", 7s},
      {"99999999999999999999999999", kRetryAfterCeiling},
      {"1000000001", kRetryAfterCeiling},
      // The dates: two seconds and a half ahead of Now().
      {"Sun, 06 Nov 1994 08:49:40 GMT", 2500ms},
      {"Sunday, 06-Nov-94 08:49:40 GMT", 2500ms},
      {"Sun Nov  6 08:49:40 1994", 2500ms},
      {"Sun, 06 Nov 1994 09:49:40 GMT", 1h + 2500ms},
      {"Thu, 01 Dec 1994 16:00:00 GMT", 25 * 24h + 7h + 10min + 22s + 500ms},
      // A leap second counts as the next one.
      {"Sun, 06 Nov 1994 08:49:60 GMT", 22500ms},
      // Past dates ask for no wait; far ones are capped like huge numbers.
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0s},
      {"Mon, 01 Jan 0001 00:00:00 GMT", 0s},
      {"Fri, 31 Dec 9999 23:59:59 GMT", kRetryAfterCeiling},
      // Not a number of seconds, not a date.
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {"1.5", std::nullopt},
      {"2s", std::nullopt},
      {"2 3", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:40 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:40", std::nullopt},
      {"sun, 06 Nov 1994 08:49:40 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:40 GMT", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:40 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:40 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:40 GMT trailing", std::nullopt},
      {"Sun Nov 6 08:49:40 1994", std::nullopt},
      {"Sun, 06-Nov-94 08:49:40 GMT", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseRetryAfter(c.value, Now()), c.want) << '"' << c.value << '"';
  }
}

TEST(RetryAfterTest, TwoDigitYearIsTheLatestNoMoreThanFiftyYearsAhead) {
  using namespace std::chrono;
  const auto now = sys_days(year(2030) / January / 1) + 0s;
  // 79 is 2079, 49 years ahead (past the ceiling, so not 1979); 81 would be
  // 2081, so it is 1981, long past.
  EXPECT_EQ(ParseRetryAfter("Sunday, 01-Jan-79 00:00:00 GMT", now), kRetryAfterCeiling);
  EXPECT_EQ(ParseRetryAfter("Thursday, 01-Jan-81 00:00:00 GMT", now), 0s);
  EXPECT_EQ(ParseRetryAfter("Wednesday, 02-Jan-30 00:00:00 GMT", now), 24h);
}

TEST(RetryAfterTest, TheWaitTravelsThroughWrapsAndTheTransientMark) {
  const Error refused = Error("websocket: bad handshake").WithRetryAfter(2s);
  EXPECT_EQ(refused.message(), "websocket: bad handshake");
  EXPECT_EQ(refused.retry_after(), 2s);
  EXPECT_FALSE(Error("websocket: bad handshake").retry_after().has_value());

  const Error transient = Transient(refused);
  EXPECT_TRUE(IsTransient(transient));
  EXPECT_EQ(transient.message(), "websocket: bad handshake");
  EXPECT_EQ(transient.retry_after(), 2s);
  EXPECT_FALSE(Transient(Error("x")).retry_after().has_value());

  const Error wrapped = Error::Wrap("Auth: failed", transient);
  EXPECT_EQ(wrapped.retry_after(), 2s);
  EXPECT_TRUE(IsTransient(wrapped));
  // Identity holds through the attribute, and the outermost wait wins.
  const Error shared("shared");
  EXPECT_TRUE(shared.WithRetryAfter(1s).Is(shared));
  EXPECT_EQ(shared.WithRetryAfter(1s).WithRetryAfter(5s).retry_after(), 5s);
}

}  // namespace
}  // namespace commons
