// The connections' liveness as the "keepalive" record asks for it: with it
// off, no ping, no socket option and no time limit; with it on, the
// keepalive and the handshake time limit that every dial gets.
#pragma once

#include <chrono>

#include "central/client/websocket/dial_options.h"
#include "commons/error.h"
#include "config/config.h"

namespace main_unit {

inline constexpr std::chrono::nanoseconds kDefaultKeepaliveInterval = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds kDefaultKeepaliveTimeout = std::chrono::seconds(10);
inline constexpr std::chrono::nanoseconds kDefaultHandshakeTimeout = std::chrono::seconds(30);
// The least value of each of the record's durations.
inline constexpr std::chrono::nanoseconds kLeastKeepaliveDuration = std::chrono::seconds(1);

// What a loaded record asks for. A duration below one second is an error,
// also while the record is off, so that turning it on never meets one.
commons::Result<central::client::websocket::Liveness> LivenessOf(
    const config::KeepaliveConfig& record);

}  // namespace main_unit
