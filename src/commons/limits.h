// Bounds on what the agent takes from its host.
#pragma once

#include <cstddef>

namespace commons {

// The most read from one host source: a file under /proc, /sys or /etc, or
// the output of a tool the agent runs to describe the host. It covers any
// real host; a source past it counts as unreadable, or as a failed tool.
inline constexpr std::size_t kHostReadLimit = std::size_t{1} << 20;

}  // namespace commons
