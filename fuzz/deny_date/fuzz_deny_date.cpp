// Any text where a deny date is expected: the time parser gives a time or an
// error. A time it gives prints in the form it reads, and that form reads
// back as the same instant in the same offset; its civil date and time are
// the ones the text spelled, checked with an independent calendar.
#include <cstdint>
#include <string>
#include <string_view>

#include "commons/time.h"
#include "fuzz_support.h"

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, counted day by day
// from year 1 so that it shares nothing with the library's formula.
int64_t Days(int y, int m, int d) {
  static constexpr int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const auto floor_div = [](int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
  const int64_t prior = y - 1;  // -1 for year 0
  int64_t days = prior * 365 + floor_div(prior, 4) - floor_div(prior, 100) +
                 floor_div(prior, 400);  // days before year y
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  days += kBefore[m - 1] + (m > 2 && leap ? 1 : 0) + (d - 1);
  constexpr int64_t kEpoch = 1969 * 365 + 1969 / 4 - 1969 / 100 + 1969 / 400;
  return days - kEpoch;
}

int Num(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto t = commons::ParseRFC3339(in);
  if (!t) {
    FUZZ_CHECK(t.error().message().starts_with("parsing time"), "an error names what failed");
    return 0;
  }
  FUZZ_CHECK(t->nanos >= 0 && t->nanos <= 999999999, "the fraction is in range");
  const std::string printed = commons::FormatRFC3339(*t);
  auto back = commons::ParseRFC3339(printed);
  FUZZ_CHECK(back.has_value(), "a printed time reads back");
  FUZZ_CHECK(back->seconds == t->seconds && back->nanos == t->nanos && back->offset == t->offset,
             "a printed time reads back as the same instant in the same offset");
  FUZZ_CHECK(commons::FormatRFC3339(*back) == printed, "a time has one printed form");

  // The text was accepted, so its date and time fields are where the form
  // puts them.
  const int y = Num(in, 0, 4), mo = Num(in, 5, 2), d = Num(in, 8, 2);
  const int h = Num(in, 11, 2), mi = Num(in, 14, 2), s = Num(in, 17, 2);
  const commons::Civil c = commons::ToCivil(*t);
  FUZZ_CHECK(
      c.year == y && c.month == mo && c.day == d && c.hour == h && c.minute == mi && c.second == s,
      "the civil time is the one the text spelled");
  FUZZ_CHECK(t->seconds + t->offset == Days(y, mo, d) * 86400 + h * 3600 + mi * 60 + s,
             "the instant is the one the text spelled");
  (void)commons::FormatPlain(*t);
  return 0;
}
