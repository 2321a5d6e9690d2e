// Reading the registration payload that an agent sends when it first comes to
// the admission endpoint: base64 of a JSON record whose "description" member
// is itself JSON text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"

namespace central_sim {

struct Registration {
  std::string host_name;
  std::string platform;
  std::string interface_name;
  std::string gateway;
  std::string api_key;
  // Members an agent is expected to send but left out, as dotted paths
  // ("description.host.paltform"); empty for a complete payload.
  std::vector<std::string> missing;
};

// Standard alphabet with padding; anything else (line breaks, URL-safe
// characters, missing padding) is an error, so a sloppy encoder shows up.
commons::Result<std::string> DecodeBase64(std::string_view text);

commons::Result<Registration> DecodeRegistration(std::string_view header_value);

// "****" followed by the last four characters; keys of four characters or
// fewer are hidden whole, an empty key stays empty so that it can be seen.
std::string MaskKey(std::string_view key);

// One readable line: host="..." platform="..." interface="..." gateway="..."
// apiKey="****abcd".
std::string Summary(const Registration& registration);

}  // namespace central_sim
