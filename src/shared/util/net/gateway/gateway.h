// Finds the default gateway and the interface that carries the default
// route by running the system's routing tools and reading their output.
// Stateless: every call runs the tools again.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace shared::util::net::gateway {

// An IPv4 or IPv6 address.
struct IP {
  enum class Family { kV4, kV6 };
  Family family = Family::kV4;
  std::array<uint8_t, 16> bytes{};  // the first 4 for IPv4

  // Dotted decimal or an IPv6 text form; no zones, no leading zeros.
  static std::optional<IP> Parse(std::string_view text);
  // Dotted decimal, or the compressed lower-case form of RFC 5952.
  std::string String() const;
  bool operator==(const IP&) const = default;
};

struct Gateway {
  IP address;
  std::string interface_name;  // exactly as the tool printed it
};

// "no gateway found": one value, recognised with Is().
const commons::Error& errNoGateway();

// `route -n`, and on any failure of it `ip route show`, whose result (or
// error) is then returned.
commons::Result<Gateway> DiscoverGateway();

// The two ways DiscoverGateway tries; exposed for tests.
commons::Result<Gateway> discoverGatewayUsingRoute();
commons::Result<Gateway> discoverGatewayUsingIp();

// Parse the tools' output: the first line whose field 0 is the marker
// ("0.0.0.0" / "default"), that has enough fields and whose gateway column
// (1 / 2) is an IP address gives the gateway and the interface column
// (7 / 4). errNoGateway() when no line qualifies.
commons::Result<Gateway> parseLinuxRoute(std::string_view output);
commons::Result<Gateway> parseLinuxIPRoute(std::string_view output);

}  // namespace shared::util::net::gateway
