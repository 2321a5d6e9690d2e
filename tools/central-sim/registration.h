// Reading the registration payload that an agent sends when it first comes to
// the admission endpoint: base64 of a JSON record whose "description" member
// is itself JSON text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "central/api/module/module.h"
#include "commons/error.h"

namespace central_sim {

// The members the admission records' table of keys names, read into the
// agent's own records: text members must be text, the others need only be
// there.
struct Registration {
  central::api::module::NoAuthProbe record;  // Description: the JSON text as sent
  central::api::module::NoAuthProbeDescription description;
  // Members an agent is expected to send but left out, as dotted paths
  // ("description.host.paltform") in the table's order; empty for a
  // complete payload.
  std::vector<std::string> missing;
};

// Standard alphabet with padding; anything else (line breaks, URL-safe
// characters, missing padding) is an error, so a sloppy encoder shows up.
commons::Result<std::string> DecodeBase64(std::string_view text);

commons::Result<Registration> DecodeRegistration(std::string_view header_value);

// One readable line: host="..." platform="..." interface="..." gateway="..."
// apiKey="****abcd".
std::string Summary(const Registration& registration);

}  // namespace central_sim
