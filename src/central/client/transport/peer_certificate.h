// The certificate a TLS server presented, as a connection reports it.
#pragma once

#include <string>

namespace central::client::transport {

struct PeerCertificate {
  std::string subject;    // one line, as "CN=central.example.net,O=Example"
  std::string issuer;     // the same form
  std::string not_after;  // the end of its validity, RFC 3339 in UTC
};

}  // namespace central::client::transport
