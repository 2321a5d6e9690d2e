// A scriptable WebSocket server for tests, on 127.0.0.1 and a free port,
// plain or TLS. It records the handshake request and every frame a client
// sends, answers the handshake as the test chooses (or holds it), and sends
// whatever the test tells it to: messages, fragments, pings, close frames,
// raw bytes, or a dropped connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace central::client::transport {
class Transport;
}

namespace testsupport {

using namespace std::chrono_literals;

struct HandshakeRequest {
  std::string method;                                        // "GET"
  std::string target;                                        // path and query
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order

  // Every value of `name` (any letter case), in order.
  std::vector<std::string> Values(std::string_view name) const;
  // The first value of `name`, or "".
  std::string Get(std::string_view name) const;
};

struct HandshakeReply {
  int status = 101;
  std::vector<std::pair<std::string, std::string>> headers;  // added to the answer
  bool correct_accept = true;  // false sends a wrong Sec-WebSocket-Accept
  std::string raw;             // when set, sent as the whole answer instead
  bool hold = false;           // answer only on TestConn::AnswerHandshake()
};

struct Frame {
  bool fin = false;
  uint8_t rsv = 0;  // the three reserved bits
  uint8_t opcode = 0;
  bool masked = false;
  uint32_t mask_key = 0;
  std::string payload;  // unmasked
};

class TestConn {
 public:
  const HandshakeRequest& request() const { return request_; }
  // Sends the answer of a held handshake.
  void AnswerHandshake();

  void SendText(std::string_view payload) { SendFrame(true, 1, payload); }
  void SendBinary(std::string_view payload) { SendFrame(true, 2, payload); }
  // One message in `pieces` frames (the first `opcode`, then continuations).
  void SendFragmented(uint8_t opcode, std::string_view payload, size_t pieces);
  void SendPing(std::string_view data) { SendFrame(true, 9, data); }
  void SendClose(uint16_t code, std::string_view text);
  void SendCloseEmpty() { SendFrame(true, 8, ""); }
  // One unmasked frame with any header bits.
  void SendFrame(bool fin, uint8_t opcode, std::string_view payload, uint8_t rsv = 0);
  void SendRaw(std::string_view bytes);
  // Ends the TCP connection without a close frame.
  void Drop();

  // The next frame the client sent, control frames included.
  std::optional<Frame> NextFrame(std::chrono::milliseconds timeout = 5s);
  // The next whole data message, gathered from its frames.
  std::optional<std::string> NextMessage(std::chrono::milliseconds timeout = 5s);
  // Every frame received so far (also those already taken).
  std::vector<Frame> Frames() const;
  // True once the client's side of the connection has ended.
  bool WaitPeerClosed(std::chrono::milliseconds timeout = 5s);

 private:
  friend class WsTestServer;
  TestConn() = default;
  void Serve(std::function<void(TestConn&, const std::string&)> on_message);
  bool ReadExact(char* out, size_t n);

  std::unique_ptr<central::client::transport::Transport> transport_;
  HandshakeRequest request_;
  std::string answer_;
  std::string pending_;  // bytes read past the handshake request
  std::mutex write_mu_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool answer_released_ = false;
  std::deque<Frame> queue_;
  std::vector<Frame> all_;
  bool peer_closed_ = false;
};

struct ServerOptions {
  bool tls = false;
  std::string cert_file, key_file;  // PEM, for tls
  // Chooses the answer per request; the default accepts.
  std::function<HandshakeReply(const HandshakeRequest&)> reply;
  // Runs on the connection's thread for every whole data message.
  std::function<void(TestConn&, const std::string&)> on_message;
};

class WsTestServer {
 public:
  using Options = ServerOptions;

  explicit WsTestServer(ServerOptions options = ServerOptions());
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  uint16_t port() const { return port_; }
  // "ws://127.0.0.1:<port><path>" (wss:// with TLS).
  std::string Url(std::string_view path = "/") const;
  // The next connection whose handshake request has been read.
  std::shared_ptr<TestConn> Accept(std::chrono::milliseconds timeout = 5s);

 private:
  void AcceptLoop();
  void Handle(int fd);

  Options options_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<TestConn>> accepted_;
  // Requests are numbered as they are read and handed out in that order.
  uint64_t requests_read_ = 0, handed_out_ = 0;
  std::vector<std::shared_ptr<TestConn>> all_;
  std::vector<std::thread> handshakes_;
  bool stopping_ = false;
};

struct CertFiles {
  std::string cert, key;
};
// A fresh self-signed certificate with its key, written as PEM files into
// `dir`; by default for 127.0.0.1 and localhost.
CertFiles MakeCertificate(const std::string& dir, const std::string& stem = "server",
                          const std::string& subject_alt_names = "IP:127.0.0.1,DNS:localhost");

}  // namespace testsupport
