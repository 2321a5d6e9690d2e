// The JSON and console line encoders. Keys, level texts and initial fields are
// encoded once when the encoder is made, so that an entry costs one pass.
#include "shared/logging/encoder.h"

#include <boost/json/value.hpp>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <vector>

#include "commons/json_writer.h"
#include "commons/time.h"
#include "shared/logging/logging_config.h"

namespace shared::logging {
namespace {

// These four tables are read by the same position, so their orders must match. Encoder::Make fills
// level_parts_ by this position and the encoders read it through Index(), so the order must also
// follow the numeric values of Level.
constexpr std::array<Level, 7> kLevels = {Level::kDebug, Level::kInfo,   Level::kWarn,
                                          Level::kError, Level::kDPanic, Level::kPanic,
                                          Level::kFatal};
constexpr std::array<std::string_view, 7> kLower = {"debug",  "info",  "warn", "error",
                                                    "dpanic", "panic", "fatal"};
constexpr std::array<std::string_view, 7> kCapital = {"DEBUG",  "INFO",  "WARN", "ERROR",
                                                      "DPANIC", "PANIC", "FATAL"};
// Colour parameters for the terminal sequence that Encoder::Make builds around a level text: kWarn
// with "capitalColor" gives ESC[33mWARN ESC[0m without the space.
constexpr std::array<std::string_view, 7> kColour = {"35", "34", "33", "31", "31", "31", "31"};

// The lowest level has the value -1, so adding one gives a table position from 0 to 6. The result
// is not range-checked; the level must be one of those in kLevels.
int Index(Level level) { return static_cast<int>(level) + 1; }

// True when one of the eight bytes is below 0x20, at or above 0x80, a
// quotation mark or a backslash.
inline bool NeedsEscape(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  // Non-zero exactly when some byte of x is zero: 0x00 - 0x01 borrows and sets the top bit, and ~x
  // rules out bytes whose top bit was set already. XOR with a repeated character turns each match
  // into such a zero byte.
  const auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  // The top bit of w itself finds bytes from 0x80 up; subtracting 0x20 from every byte finds the
  // controls, as 0x1F becomes 0xFF while 0x20 becomes 0x00. A borrow into the next byte can only
  // start at a byte that is a hit anyway, so it causes no false alarm.
  return ((w | (w - kOnes * 0x20)) & kHigh) != 0 || has_zero(w ^ (kOnes * '"')) != 0 ||
         has_zero(w ^ (kOnes * '\\')) != 0;
}

// Most texts need no escaping at all; those are copied in one piece and only
// the rest goes through the system's string writer.
void AppendJsonString(std::string& out, std::string_view text) {
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w;
    // memcpy rather than a cast, because the text may start at any address and need not be aligned
    // for a 64-bit read.
    std::memcpy(&w, text.data() + i, 8);
    if (NeedsEscape(w)) {
      // Nothing has been appended yet at this point, so the writer can take the whole text from
      // its start, including the part already scanned.
      commons::json::AppendString(out, text, commons::json::Escape::kPlain);
      return;
    }
  }
  // The last bytes, seven at most, get the same test one at a time. The condition here and
  // NeedsEscape must agree, or the result would depend on where in the text a character stands.
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
      commons::json::AppendString(out, text, commons::json::Escape::kPlain);
      return;
    }
  }
  const size_t at = out.size();
  // Grows the string once, with two extra bytes for the quotation marks. An empty text skips both
  // loops and comes out as "".
  out.resize(at + text.size() + 2);
  char* p = out.data() + at;
  p[0] = '"';
  std::memcpy(p + 1, text.data(), text.size());
  p[text.size() + 1] = '"';
}

void AppendKey(std::string& out, std::string_view key) {
  AppendJsonString(out, key);
  out += ':';
}

template <class Int>
void AppendInt(std::string& out, Int v) {
  // The longest 64-bit value takes 20 characters with its sign, so to_chars cannot run out of room
  // and its error code needs no test.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Writes exactly `width` digits, filled from the right with leading zeros: 50 at width 3 gives
// "050". Higher digits that do not fit are dropped. `v` must not be negative, and `width` must not
// exceed the 12 bytes of the buffer.
void AppendDigits(std::string& out, int v, int width) {
  char buf[12];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

// Returns true when it has written the value, which tells the caller to stop. JSON has no number
// for infinity or NaN, so there they are written as strings, hence `quoted`.
bool AppendNonFinite(std::string& out, double v, bool quoted) {
  if (std::isfinite(v)) return false;
  const char* text = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  if (quoted) out += '"';
  out += text;
  if (quoted) out += '"';
  return true;
}

// Compact JSON of an initial field's value; maps in ascending key order.
void AppendValue(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      AppendInt(out, v.get_int64());
      break;
    case boost::json::kind::uint64:
      AppendInt(out, v.get_uint64());
      break;
    case boost::json::kind::double_:
      AppendJsonFloat(out, v.get_double());
      break;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      AppendJsonString(out, std::string_view(s.data(), s.size()));
      break;
    }
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out += ',';
        first = false;
        AppendValue(out, item);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      std::vector<const boost::json::key_value_pair*> items;
      for (const auto& kv : v.get_object()) items.push_back(&kv);
      // Sorts pointers, so the members are not copied. The object itself does not iterate in key
      // order, and sorting makes the output independent of how it was filled.
      std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      out += '{';
      bool first = true;
      for (const auto* kv : items) {
        if (!first) out += ',';
        first = false;
        AppendKey(out, kv->key());
        AppendValue(out, kv->value());
      }
      out += '}';
      break;
    }
  }
}

// The JSON form has no outer braces because EncodeJson puts it inside the entry's open object; the
// console form is an object of its own. Fields a=1 and b=2 give "a":1,"b":2 or {"a": 1, "b": 2}.
// Nested values stay compact in both. No fields give an empty string, by which the encoders know
// to leave the part out.
std::string EncodeInitialFields(const std::map<std::string, boost::json::value>& fields,
                                bool json) {
  std::string out;
  if (fields.empty()) return out;
  if (!json) out += '{';
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) out += json ? "," : ", ";
    first = false;
    AppendKey(out, key);
    if (!json) out += ' ';
    AppendValue(out, value);
  }
  if (!json) out += '}';
  return out;
}

// The last directory and the file name; a path with fewer than two "/" whole.
std::string_view ShortPath(std::string_view path) {
  const size_t last = path.rfind('/');
  // A slash at position 0 has to stop here: last - 1 would wrap round to npos and the next search
  // would find the same slash again.
  if (last == std::string_view::npos || last == 0) return path;
  const size_t prev = path.rfind('/', last - 1);
  if (prev == std::string_view::npos) return path;
  // In "/src/a/b.cpp" the last slash is at 6 and the one before at 4, so the result is "a/b.cpp".
  // It is a view into `path`, valid only as long as that is.
  return path.substr(prev + 1);
}

void Put(char* p, int v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// Entries come many to a second: the date, time of day and zone are worked
// out once per second and thread, only the milliseconds each time.
void AppendIso8601(std::string& out, const commons::Time& t) {
  struct Cached {
    // A start value that no real entry time has, so that a thread's first call fills the cache.
    int64_t seconds = INT64_MIN;
    int32_t offset = 0;
    char text[29];  // 2017-09-14T10:21:33.123+0900
    size_t size = 0;
  };
  thread_local Cached cache;
  // The offset is part of the cache key because the same second reads differently in another zone.
  if (cache.seconds != t.seconds || cache.offset != t.offset) {
    const commons::Civil c = commons::ToCivil(t);
    char* p = cache.text;
    Put(p, static_cast<int>(c.year), 4);
    p[4] = '-';
    Put(p + 5, c.month, 2);
    p[7] = '-';
    Put(p + 8, c.day, 2);
    p[10] = 'T';
    Put(p + 11, c.hour, 2);
    p[13] = ':';
    Put(p + 14, c.minute, 2);
    p[16] = ':';
    Put(p + 17, c.second, 2);
    // Positions 20 to 22 stay unset here; the milliseconds go there on each call, after the cache
    // check.
    p[19] = '.';
    if (t.offset == 0) {
      p[23] = 'Z';
      cache.size = 24;
    } else {
      // The sign is written apart so that the divisions work on a magnitude. An offset of -12600
      // seconds gives 03 and 210 % 60 = 30, written "-0330".
      const int off = t.offset < 0 ? -t.offset : t.offset;
      p[23] = t.offset < 0 ? '-' : '+';
      Put(p + 24, off / 3600, 2);
      Put(p + 26, off / 60 % 60, 2);
      cache.size = 28;
    }
    cache.seconds = t.seconds;
    cache.offset = t.offset;
  }
  // Cut off, not rounded: 999999999 ns gives 999, so the milliseconds never carry into the cached
  // second.
  Put(cache.text + 20, t.nanos / 1000000, 3);
  out.append(cache.text, cache.size);
}

// The shortest digits that read back to `v`, written without an exponent:
// zeros stand between them and the decimal point. The fixed form of
// std::to_chars would write the double's exact value instead wherever that is
// no longer (1e23 as 99999999999999991611392).
void AppendShortestFixed(std::string& out, double v) {
  // `v` must be finite, since the text of an infinity or NaN has no exponent to split at; both
  // callers deal with those through AppendNonFinite first.
  char buf[32];  // -d.dddddddddddddddde-308
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  char digits[24];
  size_t n = 0;
  // Collects the digits without the point: 1.5e+03 leaves "15" with n = 2. The shortest form of a
  // double has at most 17 digits.
  for (const char c : mantissa) {
    if (c != '.') digits[n++] = c;
  }
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
  const std::string_view exp_text = sci.substr(e + 1);
  (void)std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                        exp_text.data() + exp_text.size(), exponent);
  // How many digits stand before the decimal point; none or fewer than there
  // are digits puts the point among or before them.
  const int whole = exponent + 1;
  if (whole <= 0) {
    // 2.5e-03 has whole = -2: "0.", two zeros, then "25" make 0.0025.
    out += "0.";
    out.append(static_cast<size_t>(-whole), '0');
    out.append(digits, n);
  } else if (static_cast<size_t>(whole) >= n) {
    // 1.5e+03 has whole = 4 and two digits, so two zeros follow: 1500, with no point. Zero comes
    // through here too, as "0".
    out.append(digits, n);
    out.append(static_cast<size_t>(whole) - n, '0');
  } else {
    // 1.234e+01 has whole = 2, so the point falls after two digits: 12.34.
    out.append(digits, static_cast<size_t>(whole));
    out += '.';
    out.append(digits + whole, n - static_cast<size_t>(whole));
  }
}

// Trailing zeros of a fraction removed; empty when it is zero.
std::string Fraction(int64_t value, int digits) {
  std::string frac;
  // The leading zeros matter: 50 of 1000 is "050" and ends as "05", not "5". `value` must be below
  // ten to the power `digits`; with the nine digits used at most it fits an int.
  AppendDigits(frac, static_cast<int>(value), digits);
  // With nothing but zeros the search returns npos, and npos + 1 is 0, so the whole text is
  // erased.
  frac.erase(frac.find_last_not_of('0') + 1);
  return frac;
}

}  // namespace

void AppendJsonFloat(std::string& out, double v) {
  if (AppendNonFinite(out, v, true)) return;
  AppendShortestFixed(out, v);
}

void AppendConsoleFloat(std::string& out, double v) {
  if (AppendNonFinite(out, v, false)) return;
  const double mag = std::fabs(v);
  // Very large and very small magnitudes take an exponent here, unlike in JSON: 1000000 prints as
  // 1e+06. Zero is kept out of the second test and prints as 0.
  if (mag >= 1e6 || (mag != 0 && mag < 1e-4)) {
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    out.append(buf, res.ptr);
    return;
  }
  AppendShortestFixed(out, v);
}

DurationKind DurationKindFor(std::string_view name) {
  if (name == "nanos") return DurationKind::kNanos;
  if (name == "string") return DurationKind::kString;
  // Any other name, known or not, means seconds; no error is raised.
  return DurationKind::kSeconds;
}

std::string DurationString(int64_t nanos) {
  if (nanos == 0) return "0s";
  std::string out;
  // The magnitude as unsigned so that the most negative value has one.
  uint64_t u = nanos < 0 ? 0 - static_cast<uint64_t>(nanos) : static_cast<uint64_t>(nanos);
  if (nanos < 0) out += '-';
  // `digits` must be the number of zeros in `unit`: 1500 with unit 1000 gives 1 and "500", cut to
  // "1.5". It captures `u` by reference, so it sees the value reduced further down.
  const auto whole_and_fraction = [&](uint64_t unit, int digits, std::string_view suffix) {
    AppendInt(out, u / unit);
    const std::string frac = Fraction(static_cast<int64_t>(u % unit), digits);
    if (!frac.empty()) out += '.' + frac;
    out += suffix;
  };
  if (u < 1000) {
    AppendInt(out, u);
    out += "ns";
  } else if (u < 1000000) {
    whole_and_fraction(1000, 3, "\u00b5s");
  } else if (u < 1000000000) {
    whole_and_fraction(1000000, 6, "ms");
  } else {
    const uint64_t secs = u / 1000000000;
    const uint64_t hours = secs / 3600, minutes = secs / 60 % 60;
    if (hours > 0) {
      AppendInt(out, hours);
      out += 'h';
    }
    // Minutes are written after hours even when zero, so one hour is "1h0m0s".
    if (hours > 0 || minutes > 0) {
      AppendInt(out, minutes);
      out += 'm';
    }
    // Leaves the part below a minute: 3661500000000 ns has written "1h1m" by now, and the
    // remaining 1500000000 adds "1.5s".
    u = u % 60000000000;
    whole_and_fraction(1000000000, 9, "s");
  }
  return out;
}

void AppendDuration(std::string& out, int64_t nanos, DurationKind kind, bool json) {
  switch (kind) {
    case DurationKind::kNanos:
      AppendInt(out, nanos);
      break;
    case DurationKind::kString:
      if (json)
        AppendJsonString(out, DurationString(nanos));
      else
        out += DurationString(nanos);
      break;
    case DurationKind::kSeconds: {
      const double secs = static_cast<double>(nanos) / 1e9;
      if (json)
        AppendJsonFloat(out, secs);
      else
        AppendConsoleFloat(out, secs);
      break;
    }
  }
}

std::string FormatReportTime(int64_t seconds, int32_t nanos, bool utc) {
  int32_t offset = 0;
  if (!utc) {
    const time_t sec = static_cast<time_t>(seconds);
    tm parts{};
    // The offset is looked up for the reported moment itself, since a zone's offset can change
    // over the year.
    localtime_r(&sec, &parts);
    offset = static_cast<int32_t>(parts.tm_gmtoff);
  }
  return commons::FormatPlain(commons::Time{seconds, nanos, offset, utc});
}

commons::Result<Encoder> Encoder::Make(const LoggingConfig& config) {
  Encoder enc;
  if (config.Encoding.empty()) return commons::Fail("no encoder name specified");
  if (config.Encoding == "json") {
    enc.json_ = true;
  } else if (config.Encoding == "console") {
    enc.json_ = false;
  } else {
    return commons::Fail("no encoder registered for name " +
                         commons::json::Quote(config.Encoding, commons::json::Escape::kPlain));
  }
  const auto& ec = config.EncoderConfig;
  const auto key = [](std::string_view k) {
    std::string out;
    AppendKey(out, k);
    return out;
  };

  // An absent encoder name: JSON falls back to a default, console leaves the
  // part out.
  if (!ec.LevelKey.empty() && (enc.json_ || ec.EncodeLevel)) {
    // An absent or unrecognised name matches none of the cases below and gives the lower-case
    // text.
    const std::string name = ec.EncodeLevel.value_or("");
    for (size_t i = 0; i < kLevels.size(); ++i) {
      std::string text;
      if (name == "capital") {
        text = kCapital[i];
      } else if (name == "capitalColor") {
        text = "\x1b[" + std::string(kColour[i]) + "m" + std::string(kCapital[i]) + "\x1b[0m";
      } else if (name == "color") {
        text = "\x1b[" + std::string(kColour[i]) + "m" + std::string(kLower[i]) + "\x1b[0m";
      } else {
        text = kLower[i];
      }
      if (enc.json_) {
        enc.level_parts_[i] = key(ec.LevelKey);
        // In JSON the escape byte of a coloured text is itself escaped here; the console form
        // keeps it raw, so that a terminal acts on it.
        AppendJsonString(enc.level_parts_[i], text);
      } else {
        enc.level_parts_[i] = text;
      }
    }
  }
  // An empty key removes the part from console lines too, although these never print the key. The
  // same holds for level, caller, message and stack trace.
  if (!ec.TimeKey.empty() && (enc.json_ || ec.EncodeTime)) {
    enc.time_key_ = key(ec.TimeKey);
    if (!ec.EncodeTime || *ec.EncodeTime == "nanos") {
      enc.time_ = TimeKind::kNanos;
    } else if (*ec.EncodeTime == "iso8601" || *ec.EncodeTime == "ISO8601") {
      enc.time_ = TimeKind::kIso8601;
    } else if (*ec.EncodeTime == "millis") {
      enc.time_ = TimeKind::kMillis;
    } else {
      // An unrecognised time name falls back to seconds, whereas an absent one in JSON means
      // nanoseconds.
      enc.time_ = TimeKind::kSeconds;
    }
  }
  if (!config.DisableCaller && !ec.CallerKey.empty() && (enc.json_ || ec.EncodeCaller)) {
    enc.caller_key_ = key(ec.CallerKey);
    enc.caller_ =
        (!ec.EncodeCaller || *ec.EncodeCaller == "full") ? CallerKind::kFull : CallerKind::kShort;
  }
  if (!ec.MessageKey.empty()) {
    enc.message_ = true;
    enc.message_key_ = key(ec.MessageKey);
  }
  if (!ec.StacktraceKey.empty()) {
    enc.stacktrace_ = true;
    enc.stacktrace_key_ = key(ec.StacktraceKey);
  }
  enc.initial_fields_ = EncodeInitialFields(config.InitialFields, enc.json_);
  enc.line_ending_ = ec.LineEnding.empty() ? "\n" : ec.LineEnding;
  return enc;
}

void Encoder::AppendTime(const commons::Time& t, std::string& out) const {
  switch (time_) {
    case TimeKind::kNone:
      break;
    case TimeKind::kIso8601:
      if (json_) {
        // The text holds only digits, letters and plain signs, so it can be quoted without an
        // escaping pass.
        out += '"';
        AppendIso8601(out, t);
        out += '"';
      } else {
        AppendIso8601(out, t);
      }
      break;
    case TimeKind::kMillis: {
      // Present-day nanosecond counts are beyond 2^53, so the conversion to double rounds them,
      // here and for seconds; only kNanos writes the exact count.
      const double v = static_cast<double>(commons::UnixNanos(t)) / 1e6;
      if (json_)
        AppendJsonFloat(out, v);
      else
        AppendConsoleFloat(out, v);
      break;
    }
    case TimeKind::kNanos:
      AppendInt(out, commons::UnixNanos(t));
      break;
    case TimeKind::kSeconds: {
      const double v = static_cast<double>(commons::UnixNanos(t)) / 1e9;
      if (json_)
        AppendJsonFloat(out, v);
      else
        AppendConsoleFloat(out, v);
      break;
    }
  }
}

// Appends to `out` without clearing it; Core::Emit empties its line buffer before each call.
void Encoder::Encode(const Entry& entry, std::string& out) const {
  if (json_)
    EncodeJson(entry, out);
  else
    EncodeConsole(entry, out);
}

void Encoder::EncodeJson(const Entry& e, std::string& out) const {
  out += '{';
  bool first = true;
  // Every part is optional, so the comma goes before a part, and only once another has been
  // written.
  const auto sep = [&] {
    if (!first) out += ',';
    first = false;
  };
  if (const std::string& level = level_parts_[Index(e.level)]; !level.empty()) {
    sep();
    out += level;
  }
  if (time_ != TimeKind::kNone) {
    sep();
    out += time_key_;
    AppendTime(e.time, out);
  }
  if (caller_ != CallerKind::kNone && e.with_caller) {
    sep();
    out += caller_key_;
    // A caller that was asked for but not found still gets its key here; the console form drops
    // the part instead.
    if (e.caller_file == nullptr) {
      out += "\"undefined\"";
    } else {
      const std::string_view path =
          caller_ == CallerKind::kFull ? std::string_view(e.caller_file) : ShortPath(e.caller_file);
      // The path and line as one string; only the path may need escaping.
      AppendJsonString(out, path);
      out.pop_back();
      out += ':';
      AppendInt(out, e.caller_line);
      out += '"';
    }
  }
  if (message_) {
    sep();
    out += message_key_;
    AppendJsonString(out, e.message);
  }
  if (!initial_fields_.empty()) {
    sep();
    out += initial_fields_;
  }
  if (stacktrace_ && !e.stack.empty()) {
    sep();
    out += stacktrace_key_;
    AppendJsonString(out, e.stack);
  }
  out += '}';
  out += line_ending_;
}

void Encoder::EncodeConsole(const Entry& e, std::string& out) const {
  bool first = true;
  const auto sep = [&] {
    if (!first) out += '\t';
    first = false;
  };
  if (time_ != TimeKind::kNone) {
    sep();
    AppendTime(e.time, out);
  }
  if (const std::string& level = level_parts_[Index(e.level)]; !level.empty()) {
    sep();
    out += level;
  }
  if (caller_ != CallerKind::kNone && e.with_caller && e.caller_file != nullptr) {
    sep();
    out +=
        caller_ == CallerKind::kFull ? std::string_view(e.caller_file) : ShortPath(e.caller_file);
    out += ':';
    AppendInt(out, e.caller_line);
  }
  if (message_) {
    sep();
    // Messages carry text from outside (a server's close reason, a URL):
    // its line breaks and terminal sequences must not reach the output raw.
    commons::json::AppendControlsEscaped(out, e.message);
  }
  if (!initial_fields_.empty()) {
    sep();
    out += initial_fields_;
  }
  if (stacktrace_ && !e.stack.empty()) {
    // The trace starts on a line of its own and keeps its line breaks, so one console entry can
    // span several lines.
    out += '\n';
    out += e.stack;
  }
  out += line_ending_;
}

}  // namespace shared::logging
