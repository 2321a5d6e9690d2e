// The wait a server asks for in an HTTP Retry-After header: a number of
// seconds, or an HTTP date (IMF-fixdate, and the obsolete RFC 850 and asctime
// forms) counted from now. Pure: any thread may call it.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace commons {

// Longer waits read as this one (about 31 years): far past any back-off
// maximum, and far from the limits of a nanosecond count.
inline constexpr std::chrono::seconds kRetryAfterCeiling{1'000'000'000};

// The wait `value` asks for, seen at `now`; nothing when it does not parse.
// A date in the past asks for no wait at all.
std::optional<std::chrono::nanoseconds> ParseRetryAfter(std::string_view value,
                                                        std::chrono::system_clock::time_point now);

}  // namespace commons
