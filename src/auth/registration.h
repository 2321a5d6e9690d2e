// The registration payload: the domain's API key and a description of this
// host and of the interface that carries the default route, as the
// admission handler sends it in its handshake header.
#pragma once

#include <string>
#include <string_view>

#include "auth/host_info.h"
#include "auth/interfaces.h"
#include "central/api/module/module.h"
#include "commons/error.h"

namespace auth {

// Where the description is read from; the defaults read this host.
struct RegistrationSources {
  HostPaths host_paths;
  InterfaceSource* interfaces = nullptr;  // nullptr: ReadSystemInterfaces()
};

// Base64 (standard alphabet, padded, one line) of the JSON NoAuthProbe
// record that carries `api_key`, the domain's API key, and whose
// "description" holds the JSON description as text.
commons::Result<std::string> getRegistHeader(std::string_view api_key,
                                             const RegistrationSources& sources = {});
// The same from a description read before (or the error of reading it).
commons::Result<std::string> getRegistHeader(
    std::string_view api_key,
    const commons::Result<central::api::module::NoAuthProbeDescription>& description);

// The host part, then the network part; the gateway discovery runs while
// the host part is read.
commons::Result<central::api::module::NoAuthProbeDescription> getDescription(
    const RegistrationSources& sources = {});
// The same, with the host part begun before (its paths are `host`'s, not
// those of `sources`).
commons::Result<central::api::module::NoAuthProbeDescription> getDescription(
    HostReading host, const RegistrationSources& sources = {});

// Fills the host part. The host reader never fails, so neither does this.
commons::Status getHost(central::api::module::NoAuthProbeDescription& description,
                        const HostPaths& paths = {});

// Fills the network part from the default route's interface. Fails with
// the gateway discovery's error, the interface list's error,
// "Interface of gateway is not exist", or the address list's error.
commons::Status getNetwork(central::api::module::NoAuthProbeDescriptionNetwork& network,
                           InterfaceSource& interfaces = SystemInterfaces());

}  // namespace auth
