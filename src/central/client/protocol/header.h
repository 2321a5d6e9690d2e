// The outgoing and incoming message records of the RPC link, and their JSON
// forms. A record that includes another carries its members at the top level
// of the object, ahead of its own: a request is one flat object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"

namespace central::client::protocol {

// The protocol text every message the agent writes carries.
inline constexpr std::string_view kProtocol = "RPC/1.0";

struct Header {
  std::string Protocol;  // "protocol", always written
};

struct Notification : Header {
  std::string Method;               // "method", always written
  std::vector<std::string> Params;  // "params", written when not empty
};

struct Request : Notification {
  uint64_t ID = 0;  // "id", written when not 0
};

// Appends the compact JSON object and one line feed: the whole payload of
// one text message.
void Write(const Notification& n, std::string& out);
void Write(const Request& r, std::string& out);

// Reads one message in the notification shape into `out` (emptied first).
// Members of other names are ignored; anything but white space after the
// object makes the message unreadable.
commons::Status ReadNotification(std::string_view payload, Notification& out);

}  // namespace central::client::protocol
