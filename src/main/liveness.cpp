// The "keepalive" record checked and turned into the dials' liveness.
#include "main/liveness.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "commons/duration.h"

namespace main_unit {

// Checks the durations set in the record before building anything, so a bad one gives an error
// that names its key. With the record off, the result stays as default-constructed. With it on,
// each unset duration takes its default: a record with only Interval set, to 5s, gets a 10s
// timeout and a 30s handshake limit.
commons::Result<central::client::websocket::Liveness> LivenessOf(
    const config::KeepaliveConfig& record) {
  const struct {
    std::string_view key;
    const std::optional<std::chrono::nanoseconds>& value;
  } durations[] = {{"interval", record.Interval},
                   {"timeout", record.Timeout},
                   {"handshakeTimeout", record.HandshakeTimeout}};
  for (const auto& d : durations) {
    // An unset duration passes, and so does exactly 1s; 999ms is refused.
    if (d.value && *d.value < kLeastKeepaliveDuration) {
      return commons::Fail(fmt::format("keepalive {}[{}] is below {}", d.key,
                                       commons::FormatDuration(*d.value),
                                       commons::FormatDuration(kLeastKeepaliveDuration)));
    }
  }
  central::client::websocket::Liveness liveness;
  if (!record.Enabled) return liveness;
  liveness.keepalive = central::client::websocket::Keepalive{
      .interval = record.Interval.value_or(kDefaultKeepaliveInterval),
      .timeout = record.Timeout.value_or(kDefaultKeepaliveTimeout)};
  liveness.handshake_timeout = record.HandshakeTimeout.value_or(kDefaultHandshakeTimeout);
  return liveness;
}

}  // namespace main_unit
