// Durations in the notation operators know from Go tools: a sequence of
// decimal numbers, each with a unit ("ns", "us" or "µs", "ms", "s", "m",
// "h"), such as "1h30m", "1.5s" or "300ms"; and their printed form ("2.4s",
// "750ms", "1m30s", "5m0s").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace commons {

// Reads "1h30m", "-1.5s", "0"; at most about 292 years either way.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The shortest form with the largest units that fit: "0s", "750ms", "2.4s",
// "1m30s", "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace commons
