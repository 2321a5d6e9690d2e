// The scriptable WebSocket server of the tests: an accepting thread, raw
// frames in and out, and the test's own answer to every handshake.
#include "ws_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "central/client/transport/transport.h"

namespace testsupport {
namespace {

using central::client::transport::Transport;

// Header names compare without regard to case. The casts matter because tolower is undefined for
// negative char values.
bool FoldEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The SHA-1 digest has 20 bytes, which base64 turns into 28 characters, so out has room for them
// and the NUL that EVP_EncodeBlock adds but does not count in n.
std::string AcceptValue(std::string_view key) {
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  char out[64];
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), digest, sizeof digest);
  return std::string(out, static_cast<size_t>(n));
}

std::string Reason(int status) {
  switch (status) {
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

// Builds one unmasked frame, as a server sends it. The length takes the shortest of three forms: 5
// bytes give the single byte 5, 300 bytes give 126 then 0x01 0x2c, and anything above 65535 gives
// 127 and eight bytes, highest first. A final text frame (opcode 1, rsv 0) starts with 0x81.
std::string FrameBytes(bool fin, uint8_t rsv, uint8_t opcode, std::string_view payload) {
  std::string out;
  out += static_cast<char>((fin ? 0x80 : 0) | ((rsv & 7) << 4) | (opcode & 0x0f));
  const uint64_t n = payload.size();
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n <= 0xffff) {
    out += static_cast<char>(126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
  } else {
    out += static_cast<char>(127);
    for (int s = 56; s >= 0; s -= 8) out += static_cast<char>(n >> s);
  }
  out.append(payload);
  return out;
}

}  // namespace

std::vector<std::string> HandshakeRequest::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (FoldEq(k, name)) out.push_back(v);
  }
  return out;
}

std::string HandshakeRequest::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (FoldEq(k, name)) return v;
  }
  return {};
}

void TestConn::AnswerHandshake() {
  {
    std::lock_guard lock(mu_);
    answer_released_ = true;
  }
  cv_.notify_all();
}

void TestConn::SendFragmented(uint8_t opcode, std::string_view payload, size_t pieces) {
  std::string bytes;
  // Rounded up so that the pieces cover the whole payload: 10 bytes in 4 pieces give a step of 3
  // and sizes 3, 3, 3, 1. When the payload runs out early the rest are empty frames: 5 bytes in 4
  // pieces give 2, 2, 1, 0.
  const size_t step = pieces == 0 ? payload.size() : (payload.size() + pieces - 1) / pieces;
  size_t off = 0;
  for (size_t i = 0; i < pieces; ++i) {
    const size_t n = std::min(step, payload.size() - off);
    // Only the first piece carries the opcode, the others are continuations (0), and only the last
    // has the FIN bit. All go out in one SendRaw, so no frame from another thread lands between
    // them.
    bytes += FrameBytes(i + 1 == pieces, 0, i == 0 ? opcode : 0, payload.substr(off, n));
    off += n;
  }
  SendRaw(bytes);
}

void TestConn::SendClose(uint16_t code, std::string_view text) {
  std::string body;
  // The code goes out high byte first: 1000 becomes 0x03 0xe8.
  body += static_cast<char>(code >> 8);
  body += static_cast<char>(code & 0xff);
  body.append(text);
  SendFrame(true, 8, body);
}

void TestConn::SendFrame(bool fin, uint8_t opcode, std::string_view payload, uint8_t rsv) {
  SendRaw(FrameBytes(fin, rsv, opcode, payload));
}

void TestConn::SendRaw(std::string_view bytes) {
  // write_mu_ keeps the bytes of one call together when the test and an on_message callback send
  // at once. It is separate from mu_, so a slow write does not hold up NextFrame or Frames.
  std::lock_guard lock(write_mu_);
  (void)transport_->Write(bytes);
}

void TestConn::Drop() { (void)transport_->Close(); }

std::optional<Frame> TestConn::NextFrame(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !queue_.empty(); })) return std::nullopt;
  Frame f = std::move(queue_.front());
  queue_.pop_front();
  return f;
}

std::optional<std::string> TestConn::NextMessage(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string message;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Each frame gets only what is left of the overall timeout. Clamped to zero, the wait still
    // checks the queue once, so frames already received are joined even after the deadline.
    auto f = NextFrame(std::max(left, std::chrono::milliseconds(0)));
    if (!f) return std::nullopt;
    // Control frames may come between the fragments of a message; they are taken off the queue and
    // skipped.
    if (f->opcode >= 8) continue;
    message += f->payload;
    if (f->fin) return message;
  }
}

std::vector<Frame> TestConn::Frames() const {
  std::lock_guard lock(mu_);
  return all_;
}

bool TestConn::WaitPeerClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return peer_closed_; });
}

bool TestConn::ReadExact(char* out, size_t n) {
  while (n > 0) {
    // Bytes that arrived together with the handshake request come first; the transport is read
    // only once they are used up.
    if (!pending_.empty()) {
      const size_t take = std::min(n, pending_.size());
      std::memcpy(out, pending_.data(), take);
      pending_.erase(0, take);
      out += take;
      n -= take;
      continue;
    }
    auto got = transport_->Read(out, n);
    if (!got || *got == 0) return false;
    out += *got;
    n -= *got;
  }
  return true;
}

// Runs on the connection's own thread until a read fails or a frame is refused, then sets
// peer_closed_. Every complete frame goes to both all_, the lasting record, and queue_, which
// NextFrame empties.
void TestConn::Serve(std::function<void(TestConn&, const std::string&)> on_message) {
  std::string message;
  for (;;) {
    unsigned char h[2];
    if (!ReadExact(reinterpret_cast<char*>(h), 2)) break;
    Frame f;
    f.fin = (h[0] & 0x80) != 0;
    f.rsv = (h[0] >> 4) & 7;
    f.opcode = h[0] & 0x0f;
    f.masked = (h[1] & 0x80) != 0;
    uint64_t len = h[1] & 0x7f;
    // 126 and 127 are markers for a length in the next 2 or 8 bytes, highest first: 0x01 0x2c
    // gives 300.
    if (len >= 126) {
      unsigned char ext[8];
      const size_t n = len == 126 ? 2 : 8;
      if (!ReadExact(reinterpret_cast<char*>(ext), n)) break;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
    }
    // The limit of 1 GiB comes before the resize, so a bogus length ends the connection instead of
    // asking for that much memory.
    if (len > (1u << 30)) break;
    unsigned char mask[4] = {0, 0, 0, 0};
    if (f.masked && !ReadExact(reinterpret_cast<char*>(mask), 4)) break;
    f.mask_key = static_cast<uint32_t>(mask[0]) << 24 | mask[1] << 16 | mask[2] << 8 | mask[3];
    f.payload.resize(len);
    if (!ReadExact(f.payload.data(), len)) break;
    // An unmasked frame leaves mask all zero, and the XOR then changes nothing.
    for (size_t i = 0; i < len; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ mask[i & 3]);
    if (f.opcode < 8) {
      message += f.payload;
      // The callback runs without mu_ held, so it can use conn's sending and reading methods, and
      // before the frame is queued: once NextFrame returns the last frame of a message, its
      // callback has finished.
      if (f.fin && on_message) {
        on_message(*this, message);
      }
      if (f.fin) message.clear();
    }
    {
      std::lock_guard lock(mu_);
      all_.push_back(f);
      queue_.push_back(std::move(f));
    }
    cv_.notify_all();
  }
  {
    std::lock_guard lock(mu_);
    peer_closed_ = true;
  }
  cv_.notify_all();
}

WsTestServer::WsTestServer(Options options) : options_(std::move(options)) {
  if (options_.tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, options_.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(ctx);
      throw std::runtime_error("test server: cannot load certificate");
    }
    ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one; getsockname below tells which.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("test server: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since its handler threads use ctx_ and options_ without a lock.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// stopping_ is set before the shutdown wakes accept4, so AcceptLoop finds it and returns. Only the
// acceptor adds to handshakes_, so after its join the list is final and can be walked without the
// lock.
WsTestServer::~WsTestServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::shared_ptr<TestConn>> conns;
  {
    std::lock_guard lock(mu_);
    conns = all_;
  }
  for (auto& c : conns) {
    // A handler waiting in a held handshake needs this release, and one waiting for input needs
    // the close, before the joins below can finish.
    c->AnswerHandshake();
    if (c->transport_) (void)c->transport_->Close();
  }
  for (auto& t : handshakes_) t.join();
  if (ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string WsTestServer::Url(std::string_view path) const {
  return std::string(options_.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

std::shared_ptr<TestConn> WsTestServer::Accept(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !accepted_.empty(); })) return nullptr;
  auto c = accepted_.front();
  accepted_.pop_front();
  return c;
}

void WsTestServer::AcceptLoop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      // These two concern a single call or a client that gave up, so accepting goes on; other
      // errors end the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    handshakes_.emplace_back([this, fd] { Handle(fd); });
  }
}

void WsTestServer::Handle(int fd) {
  std::shared_ptr<TestConn> conn(new TestConn);
  if (options_.tls) {
    auto t = Transport::ServerTls(fd, static_cast<SSL_CTX*>(ctx_));
    if (!t) return;  // the transport closed the socket
    conn->transport_ = std::move(*t);
  } else {
    conn->transport_ = Transport::Plain(fd);
  }
  {
    std::lock_guard lock(mu_);
    // Adding the connection and testing stopping_ under one lock leaves no gap: either the
    // destructor finds it in all_ and closes it, or this thread sees the flag and returns.
    all_.push_back(conn);
    if (stopping_) return;
  }
  // The request: everything up to the blank line.
  std::string buf;
  size_t end;
  for (;;) {
    end = buf.find("\r\n\r\n");
    if (end != std::string::npos) break;
    char chunk[4096];
    auto got = conn->transport_->Read(chunk, sizeof chunk);
    if (!got || *got == 0) return;
    buf.append(chunk, *got);
  }
  // A client may send frames right behind its request; what came after the blank line is kept for
  // ReadExact.
  conn->pending_ = buf.substr(end + 4);
  uint64_t number;
  {
    std::lock_guard lock(mu_);
    // Numbers are given only once a request is complete. A client that leaves earlier takes none,
    // so later connections never wait for a turn that would not come.
    number = requests_read_++;
  }
  std::string_view head(buf.data(), end);
  bool first = true;
  while (!head.empty()) {
    const size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    if (first) {
      first = false;
      const size_t sp1 = line.find(' ');
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4
      // on.
      const size_t sp2 = line.find(' ', sp1 + 1);
      conn->request_.method = std::string(line.substr(0, sp1));
      conn->request_.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    conn->request_.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }

  // Called on the connection's thread with no lock held, so with several clients the callback can
  // run on several threads at once.
  HandshakeReply reply = options_.reply ? options_.reply(conn->request_) : HandshakeReply{};
  // A raw reply goes out exactly as given; status, headers and correct_accept then have no effect.
  std::string answer = reply.raw;
  if (answer.empty()) {
    answer = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
    if (reply.status == 101) {
      const std::string key = conn->request_.Get("Sec-WebSocket-Key");
      answer += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
      // Hashing a changed key yields a well-formed value that does not match, for testing that a
      // client checks it.
      answer += reply.correct_accept ? AcceptValue(key) : AcceptValue(key + "x");
      answer += "\r\n";
    } else {
      answer += "Content-Length: 0\r\n";
    }
    for (const auto& [k, v] : reply.headers) answer += k + ": " + v + "\r\n";
    answer += "\r\n";
  }
  // A test may send as soon as it holds the connection: the answer must be on
  // the wire before then, unless the test holds it back.
  if (!reply.hold) conn->SendRaw(answer);
  {
    // A connection whose request came later (a client dialling the next one
    // as soon as this answer arrived) waits for this one to be handed out.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return handed_out_ == number; });
    accepted_.push_back(conn);
    ++handed_out_;
  }
  // Wakes both a test in Accept and the handlers waiting for their number; they share cv_, so
  // waking just one could pick the wrong thread.
  cv_.notify_all();
  if (reply.hold) {
    {
      std::unique_lock lock(conn->mu_);
      // The flag stays set, so an AnswerHandshake that came before this wait is not lost.
      conn->cv_.wait(lock, [&] { return conn->answer_released_; });
    }
    conn->SendRaw(answer);
  }
  conn->Serve(options_.on_message);
}

CertFiles MakeCertificate(const std::string& dir, const std::string& stem,
                          const std::string& subject_alt_names) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* x = X509_new();
  // The field counts from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(
      X509_get_serialNumber(x),
      static_cast<long>(std::chrono::steady_clock::now().time_since_epoch().count() & 0x7fffffff));
  // Valid from an hour ago, so that a slightly slow clock still accepts it, and for 365 days from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate is both issuer and subject here, as it signs itself.
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, subject_alt_names.c_str()},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
  }
  // The signature covers the fields and extensions set above, so any change to them must come
  // before it.
  X509_sign(x, key, EVP_sha256());
  CertFiles files{dir + "/" + stem + ".crt", dir + "/" + stem + ".key"};
  FILE* f = std::fopen(files.cert.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(files.key.c_str(), "w");
  // With no cipher given the key is written unencrypted, so loading it needs no passphrase.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
  return files;
}

}  // namespace testsupport
