// A point in time with the zone offset it was taken or read in. Seconds are
// counted from the Unix epoch so that year 1 (the zero time the central
// server expects in a fresh registration record) is representable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace commons {

struct Time {
  int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  int32_t nanos = 0;    // 0..999999999
  int32_t offset = 0;   // seconds east of UTC
  bool utc = false;     // read as "Z" (or the zero time): the zone is UTC itself

  // 0001-01-01T00:00:00Z.
  static Time Zero();
  // The host clock in the host's local zone.
  static Time Now();

  bool operator==(const Time&) const = default;
};

// RFC 3339 with the fraction's trailing zeros trimmed (none when zero) and
// "Z" for a zero offset, else ±hh:mm.
std::string FormatRFC3339(const Time& t);
// Reads the form FormatRFC3339 writes (any fraction length up to nine digits).
// The error does not repeat the text, which may have been anything.
Result<Time> ParseRFC3339(std::string_view s);

// The zone's abbreviation for `t`: "UTC" when it was read as "Z"; the local
// zone's abbreviation when the local zone has t's offset at that instant;
// otherwise empty (a zone without a name).
std::string ZoneName(const Time& t);

// "2006-01-02 15:04:05.999999999 -0700 MST": the fraction's trailing zeros
// trimmed, and for a zone without a name the offset again in its place.
std::string FormatPlain(const Time& t);

// Civil date and time of day of `t` in its own offset.
struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
};
Civil ToCivil(const Time& t);

// Nanoseconds since the Unix epoch (the zone offset plays no part).
constexpr int64_t UnixNanos(const Time& t) { return t.seconds * 1000000000 + t.nanos; }

}  // namespace commons
