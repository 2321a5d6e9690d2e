// WebSocket frames as the client sees them: a decoder for what the server
// sends (pure, over bytes, so it can be fuzzed) and an encoder for masked
// client frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace central::client::websocket {

enum Opcode : uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

// The close code a close frame without a code reports.
inline constexpr int kCloseNoStatus = 1005;
inline constexpr int kCloseAbnormal = 1006;

// The largest message the reader takes, its frames counted together. A
// frame that would carry a message past it fails the read with "websocket:
// read limit exceeded" as soon as its header arrives.
inline constexpr uint64_t kMaxMessageSize = uint64_t{16} << 20;

// "websocket: close <code>[ (<name>)][: <text>]".
std::string CloseErrorText(int code, std::string_view text);

// Decodes the server's byte stream into messages and control frames. Data
// frames of a message may arrive in any number of fragments and reads; a
// message that lies whole in the input is handed out without a copy. What
// it gathers grows with the bytes that arrive, never ahead of a claimed
// length, and a large gathered message is freed on the next call.
class FrameDecoder {
 public:
  enum class Event { kNeedMore, kMessage, kPing, kPong, kClose, kError };

  // Decodes from `in`, setting `*used` to the bytes consumed (also on
  // kNeedMore: partial payloads are taken into the decoder). The views below
  // stay valid until the next call or until `in` changes.
  Event Decode(std::string_view in, size_t* used);

  // Payload bytes of the current data frame still to come after everything
  // given has been taken; 0 outside a frame's payload.
  uint64_t payload_left() const { return in_payload_ ? frame_left_ : 0; }
  // Bytes of the message gathered so far from its frames.
  size_t gathered() const { return message_.size(); }
  // Takes up to `n` (at most payload_left()) payload bytes straight into the
  // message being gathered: `read(dst, n)` writes at most `n` bytes to `dst`
  // and returns how many, as a commons::Result<size_t> (or an error, which
  // is passed back). The message grows by what arrives, never ahead of it
  // by more than `n`. Decode (with new input or none) goes on from there.
  template <class Read>
  auto ReadPayload(size_t n, Read&& read) -> decltype(read(static_cast<char*>(nullptr), n)) {
    decltype(read(static_cast<char*>(nullptr), n)) got{};
    const size_t old = message_.size();
    message_.resize_and_overwrite(old + n, [&](char* p, size_t) {
      got = read(p + old, n);
      return old + (got ? *got : 0);
    });
    if (got) frame_left_ -= *got;
    return got;
  }

  int message_type() const { return message_type_; }
  // A whole message, or the payload of a ping or pong.
  std::string_view payload() const { return payload_; }
  int close_code() const { return close_code_; }
  const std::string& close_text() const { return close_text_; }
  // "websocket: ..." after kError; every later call reports it again.
  const std::string& error() const { return error_; }

 private:
  Event Fail(std::string what);
  // True when a data frame of `length` bytes would carry the message past
  // kMaxMessageSize.
  bool OverLimit(uint64_t length) const;

  bool in_message_ = false;  // a fragmented message has begun
  bool in_payload_ = false;  // within the payload of a data frame
  bool frame_fin_ = false;   // the data frame being read ends its message
  uint64_t frame_left_ = 0;  // payload bytes of that frame still to come
  std::string message_;      // the message gathered from fragments
  int message_type_ = 0;
  std::string_view payload_;
  int close_code_ = 0;
  std::string close_text_;
  std::string error_;
};

// Appends one client frame (masked with `mask`) carrying `payload`.
void AppendFrame(std::string& out, uint8_t opcode, bool fin, std::string_view payload,
                 const uint8_t mask[4]);

}  // namespace central::client::websocket
