// Reaching the central server without speaking WebSocket: where a server
// address leads, as Dial reads it, and a connection to it that goes as far as
// TCP and, for wss, TLS with Dial's trust rules, so that a tool can tell why a
// dial would fail without registering anything.
//
// Called from any thread; nothing is shared between calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "central/client/transport/peer_certificate.h"
#include "commons/error.h"

namespace central::client {

struct ServerAddress {
  bool tls = false;  // wss
  std::string host;  // as dialled and, for TLS, verified
  std::string port;  // the URL's, else 80 or 443
};

// The address of a "ws://" or "wss://" URL; "malformed ws or wss URL" for
// anything else, as Dial says.
commons::Result<ServerAddress> ResolveServerUrl(std::string_view url);

struct Reached {
  std::string peer;  // the address connected to, "127.0.0.1:8443"
  std::optional<transport::PeerCertificate> certificate;  // for TLS, the verified certificate
};

// Connects over TCP and, for TLS, completes the TLS handshake with the trusted
// roots (SSL_CERT_FILE, SSL_CERT_DIR or the system's) and the host name
// check; then closes the connection without sending anything. The errors are
// Dial's: "dial tcp ...", "tls: failed to verify certificate: ...".
commons::Result<Reached> Reach(const ServerAddress& address);

}  // namespace central::client
