// Base64 in the standard alphabet with "=" padding, on one line: the form of
// the registration header and of the WebSocket handshake keys.
#pragma once

#include <string>
#include <string_view>

namespace commons {

std::string Base64Encode(std::string_view data);

}  // namespace commons
