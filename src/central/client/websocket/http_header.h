// The handshake's header maps: what the caller sends and what the server
// answered.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "commons/ascii.h"

namespace central::client::websocket {

// Header names to values, sent with the opening handshake; each name is
// written exactly as spelled here, once per value.
using Header = std::map<std::string, std::vector<std::string>>;

// The server's answer to the opening handshake.
struct HandshakeResponse {
  std::string status;  // status code and reason, "101 Switching Protocols"
  int status_code = 0;
  // Names as the server spelled them, looked up without regard to case.
  std::map<std::string, std::vector<std::string>, commons::FoldLess> header;

  // The first value of `name`, or "" when the header is absent.
  std::string Get(std::string_view name) const;
};

}  // namespace central::client::websocket
