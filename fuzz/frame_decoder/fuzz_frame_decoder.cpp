// Any byte stream from a server: the decoder reports the same events
// whether the bytes come at once or in small pieces, and whether payloads
// are handed to it or read straight into the message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "central/client/websocket/frame.h"
#include "commons/error.h"

using central::client::websocket::FrameDecoder;

namespace {

// Replays the stream through a fresh decoder and logs each event as a string: a letter for its
// kind, then its type or code and its text. The log ends at a close, at an error, or when the
// decoder wants more and the stream is used up, so a frame cut off at the end adds nothing.
std::vector<std::string> Events(std::string_view stream, size_t step, bool direct) {
  FrameDecoder d;
  std::vector<std::string> events;
  std::string buf;
  size_t fed = 0;
  for (;;) {
    size_t used = 0;
    const auto ev = d.Decode(buf, &used);
    if (used > buf.size()) std::abort();
    switch (ev) {
      case FrameDecoder::Event::kMessage:
        events.push_back("m" + std::to_string(d.message_type()) + std::string(d.payload()));
        break;
      case FrameDecoder::Event::kPing:
        events.push_back("i" + std::string(d.payload()));
        break;
      case FrameDecoder::Event::kPong:
        events.push_back("o" + std::string(d.payload()));
        break;
      case FrameDecoder::Event::kClose:
        events.push_back("c" + std::to_string(d.close_code()) + d.close_text());
        return events;
      case FrameDecoder::Event::kError:
        // The error text goes into the log, so it too must not depend on how the bytes were split.
        events.push_back(d.error());
        return events;
      case FrameDecoder::Event::kNeedMore:
        break;
    }
    buf.erase(0, used);
    if (ev == FrameDecoder::Event::kNeedMore) {
      if (fed == stream.size()) return events;
      // Bytes still in buf come before those at fed, so reading straight from the stream is in
      // order only once buf is empty.
      if (direct && buf.empty() && d.payload_left() > 0) {
        // Capped at the payload's end, so the next frame's header is not taken as payload: with 3
        // bytes left and a step of 5, want is 3.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(d.payload_left(), step));
        auto got = d.ReadPayload(want, [&](char* p, size_t n) -> commons::Result<size_t> {
          const size_t k = std::min(n, stream.size() - fed);
          std::memcpy(p, stream.data() + fed, k);
          fed += k;
          return k;
        });
        if (!got || *got > want) std::abort();
        continue;
      }
      const size_t n = std::min(step, stream.size() - fed);
      buf.append(stream.substr(fed, n));
      fed += n;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Pieces of 1 to 16 bytes: a first byte of 19 gives 4.
  const size_t step = data[0] % 16 + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  // The extra one keeps the step above zero for an empty stream.
  const auto whole = Events(stream, stream.size() + 1, false);
  if (whole != Events(stream, step, false) || whole != Events(stream, step, true)) std::abort();
  return 0;
}
