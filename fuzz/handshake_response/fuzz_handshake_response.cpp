// Any answer to the opening handshake, up to past the bound of its header:
// parsed or refused, never a crash (nor an exception), within the bounds,
// and the same whether it arrives at once or in pieces.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "central/client/websocket/handshake.h"

using namespace central::client::websocket;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = data[0] % 32 + 1;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  auto whole = ParseResponse(in);
  if (whole) {
    if (whole->used > in.size() || whole->used > kMaxResponseHeader) std::abort();
    // Nothing past the bound of a field is ever taken in.
    for (const auto& [name, values] : whole->response.header) {
      for (const auto& value : values) {
        if (name.size() + 1 + value.size() > kMaxResponseField) std::abort();
      }
    }
    (void)CheckResponse(whole->response, "dGhlIHNhbXBsZSBub25jZQ==");
    (void)whole->response.Get("Sec-WebSocket-Accept");
  }

  // The way Dial feeds it: bytes as they come, unused ones offered again.
  ResponseReader reader;
  std::string buf;
  size_t fed = 0, start = 0;
  bool failed = false;
  while (!reader.done() && fed < in.size()) {
    const size_t n = std::min(step, in.size() - fed);
    buf.append(in.substr(fed, n));
    fed += n;
    auto used = reader.Feed(std::string_view(buf).substr(start));
    if (!used) {
      failed = true;
      break;
    }
    start += *used;
  }
  if (whole && (failed || !reader.done() || start != whole->used)) std::abort();
  if (reader.done()) {
    auto r = reader.Take();
    if (whole && (r.status_code != whole->response.status_code ||
                  r.header.size() != whole->response.header.size())) {
      std::abort();
    }
  }
  return 0;
}
