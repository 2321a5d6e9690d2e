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

}  // namespace shared::logging
