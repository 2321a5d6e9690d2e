// The first two steps of Dial, stopped before the opening handshake.
#include "central/client/reach.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "central/client/transport/transport.h"
#include "central/client/websocket/handshake.h"

namespace central::client {
namespace {

// Asks the kernel which end the socket reached, so a host name with several addresses yields the
// one that accepted. Returns an empty string when getpeername fails or the family is neither IPv4
// nor IPv6.
std::string PeerAddress(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof host);
    // Brackets keep the port apart from the address's own colons: ::1 with port 8443 gives
    // "[::1]:8443".
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in->sin6_port));
  }
  return "";
}

}  // namespace

commons::Result<ServerAddress> ResolveServerUrl(std::string_view url) {
  auto endpoint = websocket::ParseUrl(url);
  if (!endpoint) return std::unexpected(endpoint.error());
  return ServerAddress{endpoint->tls, endpoint->host, endpoint->port};
}

commons::Result<Reached> Reach(const ServerAddress& address) {
  auto fd = transport::DialTcp(address.host, address.port);
  if (!fd) return std::unexpected(fd.error());
  // Taken while the descriptor is still owned here: both branches below hand it to a Transport,
  // which closes it even when the TLS setup fails.
  Reached reached{PeerAddress(*fd), std::nullopt};
  if (!address.tls) {
    transport::Transport::Plain(*fd);  // closes it
    return reached;
  }
  auto tls = transport::Transport::ClientTls(*fd, address.host);
  if (!tls) return std::unexpected(tls.error());
  // Peer() returns its own strings, so they outlast the session, which ends with `tls` on return.
  reached.certificate = (*tls)->Peer();
  return reached;
}

}  // namespace central::client
