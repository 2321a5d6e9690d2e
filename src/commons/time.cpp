// Times with their zone offset: RFC 3339 and the plain form in both
// directions. The calendar arithmetic is done here, so that year 1, the server's
// zero time, works on every host.
#include "commons/time.h"

#include <fmt/format.h>

#include <ctime>

namespace commons {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and the leap
  // day falls at its very end. 1970-01-01 becomes year 1969, day 306 of that year.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted by 399 first to round down. Year
  // -1 then lands in era -1 with yoe 399, which keeps yoe within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil: splits the day count into 400-year eras of 146097 days, then into
// a March-based year, month and day.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days gone by so that dividing by 365 gives the year. The last term matters
  // only on the era's final day: 146096 - 100 + 4 - 1 = 145999, still year 399 and not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// Rounds toward negative infinity, where plain division would round toward zero: -1 second is day
// -1, not day 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads exactly n decimal digits, with no sign or space allowed. On failure `value` keeps what it
// held.
bool Digits(std::string_view s, size_t pos, size_t n, int* value) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *value = v;
  return true;
}

}  // namespace

// Day -719162, which makes -62135596800 seconds.
Time Time::Zero() { return Time{DaysFromCivil(1, 1, 1) * 86400, 0, 0, true}; }

// `utc` stays false even on a host set to UTC. Such a time is still written with "Z", but reads
// back with `utc` set and so compares unequal.
Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  return Time{ts.tv_sec, static_cast<int32_t>(ts.tv_nsec), static_cast<int32_t>(local.tm_gmtoff),
              false};
}

Civil ToCivil(const Time& t) {
  // The offset goes in before the split into days, so the date may differ from the UTC one.
  // FloorDiv then keeps secs within 0..86399 for times before 1970 too.
  const int64_t local = t.seconds + t.offset;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  Civil c{};
  unsigned m = 0, d = 0;
  CivilFromDays(days, &c.year, &m, &d);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

namespace {

// Date and time of day with `sep` between them, then the trimmed fraction.
std::string DateTime(const Time& t, char sep) {
  const Civil c = ToCivil(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", c.year, c.month, c.day, sep,
                                c.hour, c.minute, c.second);
  // Padded to nine digits before trimming, so 120000000 gives ".12" and 5 gives ".000000005". A
  // zero must not get here, as trimming would leave a bare dot.
  if (t.nanos != 0) {
    std::string frac = fmt::format("{:09}", t.nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  return out;
}

}  // namespace

std::string ZoneName(const Time& t) {
  if (t.utc) return "UTC";
  const time_t secs = static_cast<time_t>(t.seconds);
  tm local{};
  // The local zone names the time only if its offset at this very instant matches, so daylight
  // saving counts. A time read with a foreign offset gets no name.
  if (localtime_r(&secs, &local) != nullptr && local.tm_gmtoff == t.offset &&
      local.tm_zone != nullptr) {
    return local.tm_zone;
  }
  return "";
}

std::string FormatPlain(const Time& t) {
  // Sign and size are formatted apart, or the minutes would carry a sign of their own: -12600
  // gives "-0330".
  const int off = t.offset < 0 ? -t.offset : t.offset;
  const std::string offset =
      fmt::format("{}{:02}{:02}", t.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  std::string zone = ZoneName(t);
  if (zone.empty()) zone = offset;
  return DateTime(t, ' ') + " " + offset + " " + zone;
}

std::string FormatRFC3339(const Time& t) {
  std::string out = DateTime(t, 'T');
  // Tests the offset and not `utc`, so a time read as "+00:00" is written back with "Z".
  if (t.offset == 0) {
    out += 'Z';
  } else {
    const int off = t.offset < 0 ? -t.offset : t.offset;
    out += fmt::format("{}{:02}:{:02}", t.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  const auto bad = [] { return Fail("parsing time as RFC 3339: cannot parse"); };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // The length test stands before the first s[4], because the first Digits call vouches for only
  // four characters. From there on each fixed position up to 18 can be indexed.
  if (!Digits(s, 0, 4, &y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, &mo) ||
      s[7] != '-' || !Digits(s, 8, 2, &d) || s[10] != 'T' || !Digits(s, 11, 2, &h) ||
      s[13] != ':' || !Digits(s, 14, 2, &mi) || s[16] != ':' || !Digits(s, 17, 2, &se)) {
    return bad();
  }
  // February has 29 here; the leap-year test below turns the 29th away in other years.
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is checked first because it indexes the table. A leap second (60) is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] || (mo == 2 && d == 29 && !leap) ||
      h > 23 || mi > 59 || se > 59) {
    return Fail("parsing time: value out of range");
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t n = 0;
    ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, not rounded, which also keeps nanos from
      // overflowing.
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return bad();
    // Scales a short fraction up to nanoseconds: ".25" is read as 25 and takes seven more zeros,
    // giving 250000000.
    for (size_t k = n; k < 9; ++k) nanos *= 10;
  }
  int32_t offset = 0;
  bool utc = false;
  if (pos < s.size() && s[pos] == 'Z') {
    utc = true;
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    // Digits vouches for the text up to pos + 2 only, so the colon's place needs its own bounds
    // check.
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Text left over after the zone makes the whole input invalid.
  if (pos != s.size()) return bad();
  // The fields are local time, so the offset is subtracted to reach UTC: 12:00+02:00 becomes
  // 10:00Z.
  const int64_t local =
      DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
      int64_t{h} * 3600 + int64_t{mi} * 60 + se;
  return Time{local - offset, nanos, offset, utc};
}

}  // namespace commons
