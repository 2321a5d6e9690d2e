// Where a WebSocket dial goes: the "ws://" or "wss://" URL read into the
// address to connect to and the request target, once, so that a dial takes
// it as it is.
#pragma once

#include <string>
#include <string_view>

#include "commons/error.h"
#include "util/url/url.h"

namespace central::client::websocket {

// A plain value: copy it freely, from any thread.
struct Endpoint {
  bool tls = false;
  std::string host;         // without port or brackets: dialled and, for TLS, verified
  std::string port;         // the URL's, else 80 or 443
  std::string host_header;  // host and port as the URL spells them
  std::string target;       // path and query, at least "/"
};

// Accepts "ws://" and "wss://" URLs (any letter case) with a host and
// without user information; anything else is "malformed ws or wss URL".
commons::Result<Endpoint> EndpointOf(const util::url::Url& url);
// The same for a URL given as text.
commons::Result<Endpoint> ParseUrl(std::string_view url);

}  // namespace central::client::websocket
