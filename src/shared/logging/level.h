// The logger's severity levels and their names. Kept apart from the logging
// configuration so that what needs only a level (the sampler, the encoder)
// does not pull in the configuration's JSON values.
#pragma once

#include <cstdint>
#include <string_view>

#include "commons/error.h"

namespace shared::logging {

// Ordered from lowest to highest; an entry is written at or above the
// configured level.
enum class Level : int8_t { kDebug = -1, kInfo = 0, kWarn, kError, kDPanic, kPanic, kFatal };

// Any letter case; the empty text means info. Else "unrecognized level: %q".
commons::Result<Level> ParseLevel(std::string_view text);
// The lower-case name: "debug", "info", ...
std::string_view LevelName(Level level);
// The syslog priority a line at `level` carries into the journal, as its
// "<N>" prefix: debug 7, info 6, warn 4, error 3, and 2 (critical) for
// dpanic, panic and fatal, the levels that end the process or flush.
std::string_view SyslogPrefix(Level level);

}  // namespace shared::logging
