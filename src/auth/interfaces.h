// The system's network interfaces, behind a contract tests can replace.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commons/error.h"
#include "shared/util/net/gateway/gateway.h"

namespace auth {

struct InterfaceAddress {
  shared::util::net::gateway::IP ip;
  int prefix_length = 0;
};

struct NetInterface {
  std::string name;
  std::vector<uint8_t> hardware_address;  // empty when it has none
};

class InterfaceSource {
 public:
  virtual ~InterfaceSource() = default;
  // Every interface, in the order the system gives.
  virtual commons::Result<std::vector<NetInterface>> Interfaces() = 0;
  // The addresses of one interface, all families, in the system's order.
  virtual commons::Result<std::vector<InterfaceAddress>> Addresses(
      const NetInterface& interface) = 0;
};

// The host's interfaces as getifaddrs reports them, read again for each
// question. Shared; any thread.
InterfaceSource& SystemInterfaces();
// The host's interfaces as one getifaddrs call reported them now: both
// questions are answered from that reading (a failed one fails both).
// Owned by the caller.
std::unique_ptr<InterfaceSource> ReadSystemInterfaces();

}  // namespace auth
