// The opening handshake, client side: the URL forms, the request and the
// checks of the server's answer. The response parser works on bytes alone so
// it can be fuzzed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "central/client/websocket/http_header.h"
#include "commons/error.h"

namespace central::client::websocket {

struct Endpoint {
  bool tls = false;
  std::string host;         // without port or brackets: dialled and, for TLS, verified
  std::string port;         // the URL's, else 80 or 443
  std::string host_header;  // host and port as the URL spells them
  std::string target;       // path and query, at least "/"
};

// Accepts "ws://" and "wss://" URLs without user information.
commons::Result<Endpoint> ParseUrl(std::string_view url);

// A fresh random Sec-WebSocket-Key.
std::string NewKey();
// The Sec-WebSocket-Accept value for `key`.
std::string AcceptKey(std::string_view key);

// The GET request of the handshake, with the caller's headers. Fails for a
// header the handshake sets itself and for names that are no HTTP token.
commons::Result<std::string> BuildRequest(const Endpoint& endpoint, const Header& header,
                                          std::string_view key);

// Reads the server's answer as it arrives.
class ResponseReader {
 public:
  ResponseReader();
  ~ResponseReader();
  ResponseReader(const ResponseReader&) = delete;
  ResponseReader& operator=(const ResponseReader&) = delete;

  // Consumes bytes of the answer; returns how many were used. Bytes that
  // were not used must be offered again with more appended.
  commons::Result<size_t> Feed(std::string_view data);
  // The status line and headers are complete.
  bool done() const;
  HandshakeResponse Take();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Parses a complete answer from `data`: the response and the bytes it used
// (what follows belongs to the WebSocket stream). Incomplete input fails.
struct ParsedResponse {
  HandshakeResponse response;
  size_t used = 0;
};
commons::Result<ParsedResponse> ParseResponse(std::string_view data);

// Status 101, Upgrade "websocket", Connection "upgrade" and the accept value
// for `key`; else "websocket: bad handshake", which for a 503 or 429 with a
// Retry-After that parses carries the wait it asks for (Error::retry_after).
commons::Status CheckResponse(const HandshakeResponse& response, std::string_view key);

}  // namespace central::client::websocket
