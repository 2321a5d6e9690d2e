// The two line formats: one JSON object per entry, or tab-separated console
// text. Everything that does not change between entries (keys, level texts,
// initial fields) is encoded once when the encoder is made.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "commons/error.h"
#include "commons/time.h"
#include "shared/logging/level.h"

namespace shared::logging {

struct LoggingConfig;

struct Entry {
  shared::logging::Level level = shared::logging::Level::kInfo;
  commons::Time time;  // with the local zone's offset
  std::string_view message;
  const char* caller_file = nullptr;  // nullptr: the caller is unknown
  uint32_t caller_line = 0;
  bool with_caller = false;  // false when the caller is disabled
  std::string_view stack;    // empty: no stack trace
};

class Encoder {
 public:
  // Fails with "no encoder name specified" for an empty encoding and
  // "no encoder registered for name %q" for one that is neither "json" nor
  // "console".
  static commons::Result<Encoder> Make(const LoggingConfig& config);

  // Appends one whole line, line ending included.
  void Encode(const Entry& entry, std::string& out) const;

  // Whether lines carry the local time of day (so the zone offset matters).
  bool needs_offset() const { return time_ == TimeKind::kIso8601; }

 private:
  enum class TimeKind { kNone, kIso8601, kMillis, kNanos, kSeconds };
  enum class CallerKind { kNone, kFull, kShort };

  void EncodeJson(const Entry& entry, std::string& out) const;
  void EncodeConsole(const Entry& entry, std::string& out) const;
  void AppendTime(const commons::Time& t, std::string& out) const;

  bool json_ = true;
  // Per level (index level + 1): JSON `"key":"TEXT"`, console `TEXT`; empty
  // when the level is left out.
  std::array<std::string, 7> level_parts_;
  TimeKind time_ = TimeKind::kNone;
  CallerKind caller_ = CallerKind::kNone;
  bool message_ = false;
  bool stacktrace_ = false;
  // Encoded JSON keys with their colon.
  std::string time_key_, caller_key_, message_key_, stacktrace_key_;
  std::string initial_fields_;
  std::string line_ending_;
};

// Shortest decimal that reads back to `v`: never with an exponent (JSON), or
// with one at a magnitude of 1e6 and above or below 1e-4 (console).
void AppendJsonFloat(std::string& out, double v);
void AppendConsoleFloat(std::string& out, double v);

// Durations, for the duration encoder names: "nanos", "string" (such as
// 1.5s or 2m3s), anything else seconds as a floating-point number.
enum class DurationKind { kNanos, kString, kSeconds };
DurationKind DurationKindFor(std::string_view encoder_name);
std::string DurationString(int64_t nanos);
void AppendDuration(std::string& out, int64_t nanos, DurationKind kind, bool json);

// The form of the logger's own error reports: date, time of day with up to
// nine fractional digits (trailing zeros dropped), offset as a sign and four
// digits, zone abbreviation, as in "2017-09-14 10:21:33.12 +0900 JST".
// `utc` writes the time in UTC, else in the local zone.
std::string FormatReportTime(int64_t seconds, int32_t nanos, bool utc);

}  // namespace shared::logging
