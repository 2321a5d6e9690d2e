// A ws or wss URL's parts read into the endpoint of a dial: the scheme
// decides TLS and the default port, the path and query make the target.
#include "central/client/websocket/endpoint.h"

#include "commons/ascii.h"

namespace central::client::websocket {

commons::Result<Endpoint> EndpointOf(const util::url::Url& url) {
  const auto malformed = [] { return commons::Fail("malformed ws or wss URL"); };
  Endpoint ep;
  if (commons::EqualFold(url.scheme, "ws")) {
    ep.tls = false;
  } else if (commons::EqualFold(url.scheme, "wss")) {
    ep.tls = true;
  } else {
    return malformed();
  }
  if (!url.has_authority || url.has_userinfo) return malformed();
  ep.host = url.host;
  if (ep.host.size() >= 2 && ep.host.front() == '[' && ep.host.back() == ']') {
    ep.host = ep.host.substr(1, ep.host.size() - 2);
  }
  if (ep.host.empty()) return malformed();
  ep.port = url.port;
  if (ep.port.empty()) ep.port = ep.tls ? "443" : "80";
  ep.host_header = url.host_and_port;
  ep.target = url.path;
  if (ep.target.empty()) ep.target = "/";
  if (url.query) ep.target += "?" + *url.query;
  return ep;
}

commons::Result<Endpoint> ParseUrl(std::string_view url) {
  auto parsed = util::url::Parse(url);
  if (!parsed) return commons::Fail("malformed ws or wss URL");
  return EndpointOf(*parsed);
}

}  // namespace central::client::websocket
