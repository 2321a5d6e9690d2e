// Go-notation durations: the parser walks number-unit pairs with overflow
// checks; the printer picks the unit from the size as Go tools print them.
#include "commons/duration.h"

#include <cstdint>
#include <limits>

#include "commons/ascii.h"

namespace commons {
namespace {

constexpr uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
constexpr uint64_t kMinute = 60 * kSecond, kHour = 60 * kMinute;

// The nanoseconds of a unit, or 0 for an unknown one.
uint64_t UnitOf(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return kMicro;
  if (unit == "ms") return kMilli;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return 0;
}

// A text built right to left in a fixed buffer: the printer makes the
// smallest part first.
struct Backwards {
  char buf[40];
  size_t pos = sizeof buf;

  void Put(char c) { buf[--pos] = c; }
  void Put(std::string_view s) {
    for (size_t i = s.size(); i > 0; --i) Put(s[i - 1]);
  }
  void Int(uint64_t v) {
    if (v == 0) {
      Put('0');
      return;
    }
    for (; v > 0; v /= 10) Put(static_cast<char>('0' + v % 10));
  }
  // The `prec` lowest digits of `v` as a fraction, trailing zeros dropped
  // (and the point with them when nothing is left). Returns v without them.
  uint64_t Frac(uint64_t v, int prec) {
    bool printed = false;
    for (int i = 0; i < prec; ++i, v /= 10) {
      const char digit = static_cast<char>('0' + v % 10);
      printed = printed || digit != '0';
      if (printed) Put(digit);
    }
    if (printed) Put('.');
    return v;
  }
  std::string Text() const { return std::string(buf + pos, sizeof buf - pos); }
};

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  const auto invalid = [&] { return Fail("time: invalid duration " + quoted); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    if (!AsciiDigit(s[0]) && s[0] != '.') return invalid();
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && AsciiDigit(s[i]); ++i) {
      if (whole > (kMax - (s[i] - '0')) / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    const bool had_whole = i > 0;
    // Fraction digits beyond what 64 bits hold change nothing measurable.
    uint64_t frac = 0, scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      for (++i; i < s.size() && AsciiDigit(s[i]); ++i) {
        had_frac = true;
        if (scale <= 100000000000000000u) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
      }
    }
    if (!had_whole && !had_frac) return invalid();
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !AsciiDigit(s[u])) ++u;
    const std::string_view unit_text = s.substr(i, u - i);
    if (unit_text.empty()) return Fail("time: missing unit in duration " + quoted);
    const uint64_t unit = UnitOf(unit_text);
    if (unit == 0) {
      return Fail("time: unknown unit \"" + std::string(unit_text) + "\" in duration " + quoted);
    }
    if (whole > kMax / unit) return invalid();
    uint64_t value = whole * unit;
    value += static_cast<uint64_t>(static_cast<unsigned __int128>(frac) * unit / scale);
    if (value > kMax || total > kMax - value) return invalid();
    total += value;
    s.remove_prefix(u);
  }
  const int64_t signed_total = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(negative ? -signed_total : signed_total);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  // Unsigned, so that the most negative value has a magnitude too.
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  Backwards out;
  if (u < kSecond) {
    // Below a second the unit shrinks with the value: "1.5µs", "750ms".
    if (u < kMicro) {
      out.Put("ns");
      out.Int(u);
    } else if (u < kMilli) {
      out.Put("\u00b5s");
      out.Int(out.Frac(u, 3));
    } else {
      out.Put("ms");
      out.Int(out.Frac(u, 6));
    }
  } else {
    out.Put('s');
    u = out.Frac(u, 9);
    out.Int(u % 60);
    u /= 60;
    if (u > 0) {
      out.Put('m');
      out.Int(u % 60);
      u /= 60;
      if (u > 0) {
        out.Put('h');
        out.Int(u);
      }
    }
  }
  if (n < 0) out.Put('-');
  return out.Text();
}

}  // namespace commons
