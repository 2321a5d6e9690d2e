// The opening handshake, client side: the request and the checks of the
// server's answer. The response parser works on bytes alone so
// it can be fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "central/client/websocket/endpoint.h"
#include "central/client/websocket/http_header.h"
#include "commons/error.h"

namespace central::client::websocket {

// A fresh random Sec-WebSocket-Key.
std::string NewKey();
// The Sec-WebSocket-Accept value for `key`.
std::string AcceptKey(std::string_view key);

// The GET request of the handshake, with the caller's headers. Fails for a
// header the handshake sets itself and for names that are no HTTP token.
commons::Result<std::string> BuildRequest(const Endpoint& endpoint, const Header& header,
                                          std::string_view key);

// The most of an answer that is read. A header field, from the first byte
// of its name to the end of its last line (folded lines and their line
// breaks included, the final CR LF not), holds at most kMaxResponseField
// bytes: the largest Beast's field storage takes. Everything up to and
// including the empty line that ends the header holds at most
// kMaxResponseHeader bytes. Past either bound the answer is refused before
// it is parsed further.
inline constexpr size_t kMaxResponseField = 65534;
inline constexpr size_t kMaxResponseHeader = size_t{1} << 20;

// Reads the server's answer as it arrives.
class ResponseReader {
 public:
  ResponseReader();
  ~ResponseReader();
  ResponseReader(const ResponseReader&) = delete;
  ResponseReader& operator=(const ResponseReader&) = delete;

  // Consumes bytes of the answer; returns how many were used. Bytes that
  // were not used must be offered again with more appended. An answer past
  // the bounds above, or one that does not parse, fails.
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
