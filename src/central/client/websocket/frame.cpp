// WebSocket frames: the decoder of the server's byte stream and the encoder of
// masked client frames. Pure byte work, so the fuzz target drives it without
// sockets or threads.
#include "central/client/websocket/frame.h"

#include <fmt/format.h>

#include <cstring>

#include "commons/memory.h"
#include "commons/utf8.h"

namespace central::client::websocket {
namespace {

std::string_view CloseName(int code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension missing";
    case 1011:
      return "internal server error";
    case 1015:
      return "TLS handshake error";
    default:
      return {};
  }
}

// Codes a peer may put in a close frame: the registered ones that are not
// reserved for local use, and the ranges for libraries and applications.
bool ValidReceivedCloseCode(int code) {
  if (code >= 3000 && code <= 4999) return true;
  switch (code) {
    case 1000:
    case 1001:
    case 1002:
    case 1003:
    case 1007:
    case 1008:
    case 1009:
    case 1010:
    case 1011:
    case 1012:
    case 1013:
    case 1014:
      return true;
    default:
      return false;
  }
}

// A gathered message buffer larger than this is freed once its message has
// been handed out, so that one large message does not stay resident.
constexpr size_t kKeptMessageCapacity = 1 << 20;

bool IsControl(uint8_t opcode) { return opcode >= 8; }
bool IsKnown(uint8_t opcode) { return opcode <= 2 || (opcode >= 8 && opcode <= 10); }

}  // namespace

std::string CloseErrorText(int code, std::string_view text) {
  std::string out = fmt::format("websocket: close {}", code);
  if (auto name = CloseName(code); !name.empty())
    fmt::format_to(std::back_inserter(out), " ({})", name);
  if (!text.empty()) fmt::format_to(std::back_inserter(out), ": {}", text);
  return out;
}

FrameDecoder::Event FrameDecoder::Fail(std::string what) {
  error_ = "websocket: " + std::move(what);
  return Event::kError;
}

bool FrameDecoder::OverLimit(uint64_t length) const {
  const uint64_t gathered = in_message_ ? message_.size() : 0;
  return length > kMaxMessageSize - gathered;
}

FrameDecoder::Event FrameDecoder::Decode(std::string_view in, size_t* used) {
  *used = 0;
  if (!error_.empty()) return Event::kError;
  // The last message handed out is no longer looked at.
  if (!in_message_) commons::ReleaseLarge(message_, kKeptMessageCapacity);
  size_t pos = 0;
  for (;;) {
    if (in_payload_) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(frame_left_, in.size() - pos));
      // Doubling, but never past the limit: a message near it costs the
      // limit, not twice that.
      if (message_.size() + take > message_.capacity()) {
        message_.reserve(static_cast<size_t>(std::min<uint64_t>(
            kMaxMessageSize, std::max(message_.capacity() * 2, message_.size() + take))));
      }
      message_.append(in.data() + pos, take);
      pos += take;
      frame_left_ -= take;
      *used = pos;
      if (frame_left_ > 0) return Event::kNeedMore;
      in_payload_ = false;
      if (frame_fin_) {
        in_message_ = false;
        payload_ = message_;
        return Event::kMessage;
      }
    }
    // A frame header: two bytes, then the extended length.
    const size_t avail = in.size() - pos;
    if (avail < 2) return Event::kNeedMore;
    const auto* p = reinterpret_cast<const uint8_t*>(in.data() + pos);
    const bool fin = (p[0] & 0x80) != 0;
    const uint8_t opcode = p[0] & 0x0f;
    const bool masked = (p[1] & 0x80) != 0;
    uint64_t length = p[1] & 0x7f;
    size_t header = 2;
    if (length == 126) {
      header = 4;
    } else if (length == 127) {
      header = 10;
    }
    if (masked) header += 4;
    if (avail < header) return Event::kNeedMore;
    if (length == 126) {
      length = (uint64_t{p[2]} << 8) | p[3];
    } else if (length == 127) {
      length = 0;
      for (int i = 2; i < 10; ++i) length = (length << 8) | p[i];
    }
    if (p[0] & 0x40) return Fail("RSV1 set");
    if (p[0] & 0x20) return Fail("RSV2 set");
    if (p[0] & 0x10) return Fail("RSV3 set");
    if (!IsKnown(opcode)) return Fail(fmt::format("unknown opcode {}", opcode));
    if (masked) return Fail("bad MASK");
    if (length >> 63) return Fail("bad frame length");
    if (IsControl(opcode)) {
      if (length > 125) return Fail("control frame length > 125");
      if (!fin) return Fail("FIN not set on control frame");
      if (avail < header + length) return Event::kNeedMore;
      const std::string_view body = in.substr(pos + header, length);
      *used = pos + header + length;
      if (opcode == kClose) {
        close_code_ = kCloseNoStatus;
        close_text_.clear();
        // A code is two bytes: one alone is no close payload at all.
        if (body.size() == 1) return Fail("close frame payload of one byte");
        if (body.size() >= 2) {
          close_code_ = (static_cast<uint8_t>(body[0]) << 8) | static_cast<uint8_t>(body[1]);
          if (!ValidReceivedCloseCode(close_code_)) {
            return Fail(fmt::format("bad close code {}", close_code_));
          }
          close_text_.assign(body.substr(2));
          if (!commons::ValidUtf8(close_text_)) {
            return Fail("invalid utf8 payload in close frame");
          }
        }
        return Event::kClose;
      }
      payload_ = body;
      return opcode == kPing ? Event::kPing : Event::kPong;
    }
    if (opcode == kContinuation) {
      if (!in_message_) return Fail("unexpected continuation");
      if (OverLimit(length)) return Fail("read limit exceeded");
    } else {
      if (in_message_) return Fail("message start before final message frame");
      if (OverLimit(length)) return Fail("read limit exceeded");
      message_type_ = opcode;
      // A whole message in the input needs no copy.
      if (fin && avail - header >= length) {
        payload_ = in.substr(pos + header, length);
        *used = pos + header + length;
        return Event::kMessage;
      }
      in_message_ = true;
      message_.clear();
    }
    pos += header;
    *used = pos;
    frame_fin_ = fin;
    frame_left_ = length;
    in_payload_ = true;
  }
}

void AppendFrame(std::string& out, uint8_t opcode, bool fin, std::string_view payload,
                 const uint8_t mask[4]) {
  const size_t n = payload.size();
  uint8_t head[14];
  size_t h = 0;
  head[h++] = static_cast<uint8_t>((fin ? 0x80 : 0) | opcode);
  if (n < 126) {
    head[h++] = static_cast<uint8_t>(0x80 | n);
  } else if (n <= 0xffff) {
    head[h++] = 0x80 | 126;
    head[h++] = static_cast<uint8_t>(n >> 8);
    head[h++] = static_cast<uint8_t>(n);
  } else {
    head[h++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8)
      head[h++] = static_cast<uint8_t>(uint64_t{n} >> shift);
  }
  std::memcpy(head + h, mask, 4);
  h += 4;
  const size_t start = out.size();
  out.resize(start + h + n);
  char* dst = out.data() + start;
  std::memcpy(dst, head, h);
  dst += h;
  // Eight bytes at a time, then the tail.
  uint64_t mask8;
  uint8_t m8[8] = {mask[0], mask[1], mask[2], mask[3], mask[0], mask[1], mask[2], mask[3]};
  std::memcpy(&mask8, m8, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, payload.data() + i, 8);
    word ^= mask8;
    std::memcpy(dst + i, &word, 8);
  }
  for (; i < n; ++i) dst[i] = static_cast<char>(payload[i] ^ mask[i & 3]);
}

}  // namespace central::client::websocket
