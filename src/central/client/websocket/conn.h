// One client WebSocket connection: the opening handshake, masked frames out,
// whole messages in. One thread reads (ReadMessage); any thread may write.
// Pings are answered inside the read; a close frame runs the close handler
// and fails the read, and is never answered. With a keepalive, the read also
// pings a quiet peer and fails when it stays silent (dial_options.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "central/client/transport/transport.h"
#include "central/client/websocket/dial_options.h"
#include "central/client/websocket/endpoint.h"
#include "central/client/websocket/frame.h"
#include "central/client/websocket/http_header.h"
#include "commons/error.h"
#include "commons/mutex.h"
#include "commons/thread_annotations.h"

namespace central::client::websocket {

class Conn {
 public:
  using CloseHandler = std::function<void(int code, const std::string& text)>;

  // Connects to `endpoint` and completes the handshake as `options` say,
  // within their handshake time limit when they set one.
  static commons::Result<std::pair<std::unique_ptr<Conn>, HandshakeResponse>> Dial(
      const Endpoint& endpoint, const DialOptions& options);

  ~Conn();

  // Set before the first read.
  void SetCloseHandler(CloseHandler handler) { close_handler_ = std::move(handler); }

  struct Message {
    int type;                  // kText or kBinary
    std::string_view payload;  // valid until the next read
  };
  // Waits for the next whole message. Errors stay: every later read fails
  // the same way. The end of the connection without a close frame reads as
  // close 1006 "unexpected EOF"; a peer that leaves a keepalive's ping
  // unanswered, as "websocket: no pong within <timeout>".
  commons::Result<Message> ReadMessage();

  // Writes one message, in frames of at most the write buffer size.
  commons::Status WriteMessage(uint8_t opcode, std::string_view payload) EXCLUDES(write_mutex);

  // Closes the network connection at once, without a close frame.
  commons::Status Close();

  // Held for each message written and each pong; taken before the
  // transport's SSL mutex, and after the users' own locks (their lock-order
  // annotations may name it). Only Conn takes it.
  commons::Mutex write_mutex ACQUIRED_BEFORE(transport::Transport::ssl_mutex);

 private:
  Conn(std::unique_ptr<transport::Transport> link, size_t read_buf, size_t write_buf);
  commons::Status WriteFrames(uint8_t opcode, std::string_view payload,
                              std::optional<std::chrono::steady_clock::time_point> deadline = {})
      EXCLUDES(write_mutex);
  // The link's Read, with the keepalive's ping and its time limit when set.
  commons::Result<size_t> ReadSome(char* buf, size_t n) EXCLUDES(write_mutex);
  void NextMask(uint8_t mask[4]) REQUIRES(write_mutex);

  std::unique_ptr<transport::Transport> transport_;
  CloseHandler close_handler_;

  // Reader side: the link's buffer size, which grows to larger pieces while
  // reads keep filling it and returns to its size when they stop.
  size_t read_buf_;
  std::string rbuf_;
  size_t rstart_ = 0, rend_ = 0;
  size_t last_read_ = 0;
  FrameDecoder decoder_;
  std::optional<commons::Error> read_error_;
  // The keepalive, also reader side: when the peer was last heard from, and
  // when the unanswered ping went out.
  std::optional<Keepalive> keepalive_;
  std::chrono::steady_clock::time_point last_heard_;
  std::optional<std::chrono::steady_clock::time_point> ping_sent_;

  // Writer side, shared by messages, pongs and pings.
  std::string wbuf_ GUARDED_BY(write_mutex);
  const size_t write_buf_;
  uint8_t masks_[256] GUARDED_BY(write_mutex);
  size_t mask_pos_ GUARDED_BY(write_mutex) = sizeof masks_;
};

}  // namespace central::client::websocket
