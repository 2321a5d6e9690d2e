// Reading Retry-After: delay-seconds or one of the three HTTP date forms,
// strictly as HTTP spells them, so that anything else is ignored.
#include "commons/retry_after.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "commons/ascii.h"

namespace commons {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads the text left to right; every step fails the whole reading once one fails.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool Literal(std::string_view word) {
    if (!text_.starts_with(word)) return false;
    text_.remove_prefix(word.size());
    return true;
  }
  // Exactly `n` digits.
  bool Digits(size_t n, int* out) {
    if (text_.size() < n) return false;
    int value = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!AsciiDigit(text_[i])) return false;
      value = value * 10 + (text_[i] - '0');
    }
    text_.remove_prefix(n);
    *out = value;
    return true;
  }
  // One of `names`; its index.
  template <size_t N>
  bool OneOf(const std::array<std::string_view, N>& names, int* index) {
    for (size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) {
        *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // hh:mm:ss
  bool TimeOfDay(int* h, int* m, int* s) {
    return Digits(2, h) && Literal(":") && Digits(2, m) && Literal(":") && Digits(2, s);
  }
  bool AtEnd() const { return text_.empty(); }

 private:
  std::string_view text_;
};

struct Stamp {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
bool ReadFixdate(std::string_view text, Stamp* t) {
  Cursor c(text);
  int ignored = 0;
  return c.OneOf(kDays, &ignored) && c.Literal(", ") && c.Digits(2, &t->day) && c.Literal(" ") &&
         c.OneOf(kMonths, &t->month) && c.Literal(" ") && c.Digits(4, &t->year) && c.Literal(" ") &&
         c.TimeOfDay(&t->hour, &t->minute, &t->second) && c.Literal(" GMT") && c.AtEnd();
}

// RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT", the year without its century.
bool ReadRfc850(std::string_view text, Stamp* t) {
  Cursor c(text);
  int ignored = 0;
  return c.OneOf(kLongDays, &ignored) && c.Literal(", ") && c.Digits(2, &t->day) &&
         c.Literal("-") && c.OneOf(kMonths, &t->month) && c.Literal("-") && c.Digits(2, &t->year) &&
         c.Literal(" ") && c.TimeOfDay(&t->hour, &t->minute, &t->second) && c.Literal(" GMT") &&
         c.AtEnd();
}

// asctime: "Sun Nov  6 08:49:37 1994", a one-digit day after a blank.
bool ReadAsctime(std::string_view text, Stamp* t) {
  Cursor c(text);
  int ignored = 0;
  if (!c.OneOf(kDays, &ignored) || !c.Literal(" ") || !c.OneOf(kMonths, &t->month) ||
      !c.Literal(" ")) {
    return false;
  }
  if (!(c.Literal(" ") ? c.Digits(1, &t->day) : c.Digits(2, &t->day))) return false;
  return c.Literal(" ") && c.TimeOfDay(&t->hour, &t->minute, &t->second) && c.Literal(" ") &&
         c.Digits(4, &t->year) && c.AtEnd();
}

std::optional<std::chrono::sys_seconds> ToTime(const Stamp& t) {
  const std::chrono::year_month_day date{std::chrono::year(t.year),
                                         std::chrono::month(static_cast<unsigned>(t.month + 1)),
                                         std::chrono::day(static_cast<unsigned>(t.day))};
  // A leap second (:60) is allowed and read as the next second.
  if (!date.ok() || t.hour > 23 || t.minute > 59 || t.second > 60) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(t.hour) + std::chrono::minutes(t.minute) +
         seconds(t.second);
}

// delay-seconds: one or more digits, nothing else.
std::optional<nanoseconds> ReadSeconds(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (!AsciiDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
    if (value >= kRetryAfterCeiling.count()) value = kRetryAfterCeiling.count();
  }
  return seconds(value);
}

std::optional<std::chrono::sys_seconds> ReadDate(std::string_view text,
                                                 std::chrono::system_clock::time_point now) {
  Stamp t;
  if (ReadFixdate(text, &t) || ReadAsctime(text, &t)) return ToTime(t);
  if (!ReadRfc850(text, &t)) return std::nullopt;
  // A two-digit year is the latest year with those digits that lies at most
  // 50 years ahead.
  const int this_year = static_cast<int>(
      std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now)).year());
  t.year += this_year - this_year % 100;
  if (t.year > this_year + 50) t.year -= 100;
  return ToTime(t);
}

}  // namespace

std::optional<nanoseconds> ParseRetryAfter(std::string_view value,
                                           std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (!value.empty() && AsciiDigit(value.front())) return ReadSeconds(value);
  const auto when = ReadDate(value, now);
  if (!when) return std::nullopt;
  // In whole seconds first: a date centuries ahead overflows a nanosecond count.
  const seconds ahead = *when - std::chrono::floor<seconds>(now);
  if (ahead >= kRetryAfterCeiling) return kRetryAfterCeiling;
  if (ahead <= seconds::zero()) return nanoseconds::zero();
  return std::max(nanoseconds(*when - now), nanoseconds::zero());
}

}  // namespace commons
