// The registration payload: the host and the default route's interface,
// described in the admission service's records and base64-encoded for the
// handshake header.
#include "auth/registration.h"

#include <memory>

#include "commons/base64.h"
#include "commons/task.h"
#include "shared/util/net/gateway/gateway.h"

namespace auth {
namespace {

namespace module = central::api::module;

constexpr char kHex[] = "0123456789abcdef";

// Two lower-case hex digits per byte, high half first, with a colon between bytes: {0x0a, 0xff}
// gives "0a:ff". An empty address gives an empty string.
std::string HardwareText(const std::vector<uint8_t>& bytes) {
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += ':';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0xf];
  }
  return text;
}

}  // namespace

namespace {

using GatewayResult = commons::Result<shared::util::net::gateway::Gateway>;

// Takes the discovery's result rather than running it, so getNetwork can discover in place and
// getDescription on a task. The first failure ends it, and a failed address read leaves Name,
// MacAddress and Gateway already set.
commons::Status FillNetwork(module::NoAuthProbeDescriptionNetwork& network,
                            InterfaceSource& interfaces, const GatewayResult& gateway) {
  if (!gateway) return commons::Fail(gateway.error());

  auto list = interfaces.Interfaces();
  if (!list) return commons::Fail(list.error());
  // Points into `list`, which must stay alive and unchanged until the addresses are read. Names
  // are compared exactly and the first match wins.
  const NetInterface* found = nullptr;
  for (const auto& interface : *list) {
    if (interface.name == gateway->interface_name) {
      found = &interface;
      break;
    }
  }
  if (found == nullptr) return commons::Fail("Interface of gateway is not exist");

  network.Name = found->name;
  network.MacAddress = HardwareText(found->hardware_address);
  network.Gateway = gateway->address.String();

  auto addresses = interfaces.Addresses(*found);
  if (!addresses) return commons::Fail(addresses.error());
  std::string joined;
  for (const auto& address : *addresses) {
    if (!joined.empty()) joined += '|';
    joined += address.ip.String();
    joined += '/';
    joined += std::to_string(address.prefix_length);
  }
  network.Address = std::move(joined);
  return {};
}

}  // namespace

commons::Status getNetwork(module::NoAuthProbeDescriptionNetwork& network,
                           InterfaceSource& interfaces) {
  return FillNetwork(network, interfaces, shared::util::net::gateway::DiscoverGateway());
}

commons::Status getHost(module::NoAuthProbeDescription& description, const HostPaths& paths) {
  description.Host = ReadHostInfo(paths);
  return {};
}

commons::Result<module::NoAuthProbeDescription> getDescription(const RegistrationSources& sources) {
  return getDescription(HostReading::Begin(sources.host_paths), sources);
}

commons::Result<module::NoAuthProbeDescription> getDescription(HostReading host,
                                                               const RegistrationSources& sources) {
  // The route tool, and then the system's interfaces, are read beside the
  // host's own programs; their results are looked at only after the host
  // part, as before.
  struct NetworkReading {
    GatewayResult gateway;
    std::unique_ptr<InterfaceSource> interfaces;  // the system's, when no other is given
  };
  // Captures one bool by value, so the task holds no reference to `sources`.
  commons::Task network([read_system = sources.interfaces == nullptr] {
    NetworkReading reading{shared::util::net::gateway::DiscoverGateway(), nullptr};
    if (read_system) reading.interfaces = ReadSystemInterfaces();
    return reading;
  });
  module::NoAuthProbeDescription description;
  description.Host = host.Finish();
  // Waits for the task. `read` owns the system's reading, so it must outlive the reference taken
  // below.
  NetworkReading read = network.Get();
  // The task skips the system's reading only if the caller gave a source, so the pointer
  // dereferenced in that case is not null.
  InterfaceSource& interfaces = read.interfaces ? *read.interfaces : *sources.interfaces;
  // A failure here drops the host part too: the caller gets a whole description or an error.
  if (auto st = FillNetwork(description.Network, interfaces, read.gateway); !st) {
    return commons::Fail(st.error());
  }
  return description;
}

commons::Result<std::string> getRegistHeader(std::string_view api_key,
                                             const RegistrationSources& sources) {
  return getRegistHeader(api_key, getDescription(sources));
}

commons::Result<std::string> getRegistHeader(
    std::string_view api_key, const commons::Result<module::NoAuthProbeDescription>& description) {
  // ID, TempProbeKey and CreateDate keep their defaults and are still written, the id as 0.
  module::NoAuthProbe probe;
  probe.APIKey = api_key;
  if (!description) return commons::Fail(description.error());
  // Serialized twice: this JSON becomes a string value in the outer record, its quotes escaped
  // there, before the whole is encoded.
  probe.Description = module::ToJSON(*description);
  return commons::Base64Encode(module::ToJSON(probe));
}

}  // namespace auth
