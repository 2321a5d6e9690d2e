// The system's network interfaces, behind a contract tests can replace.
#pragma once

#include <cstdint>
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

// The host's interfaces as getifaddrs reports them.
InterfaceSource& SystemInterfaces();

}  // namespace auth
