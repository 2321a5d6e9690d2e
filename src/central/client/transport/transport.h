// A connected stream socket, plain or through TLS, that one thread may read
// while another writes. A TLS session is only ever entered under a lock, and
// nobody holds that lock while waiting for the network, so a reader blocked
// on an idle connection never holds up a writer. Close() wakes both at once.
// A read or a write may bound its wait with a deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "central/client/transport/peer_certificate.h"
#include "commons/error.h"
#include "commons/mutex.h"
#include "commons/thread_annotations.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace central::client::transport {

// The text of a read or write on a connection that was closed here.
inline constexpr std::string_view kClosedText = "use of closed network connection";

// Until when a read or a write may wait for the network; none waits as long
// as it takes.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// "i/o timeout": what a read or a write that passed its deadline fails with
// answers Is() for; its own message is "read: i/o timeout" or "write: i/o
// timeout".
const commons::Error& ErrTimeout();

class Transport {
 public:
  // Takes ownership of the connected socket `fd`.
  static std::unique_ptr<Transport> Plain(int fd);
  // TLS client on the process's one client context (made at the first call):
  // the system's trusted roots, `host` as server name and verified against
  // the certificate (a name, or an IP address literal). A handshake still
  // waiting at `deadline` fails with ErrTimeout().
  static commons::Result<std::unique_ptr<Transport>> ClientTls(int fd, const std::string& host,
                                                               Deadline deadline = std::nullopt);
  // TLS server on a context the caller keeps alive (used by test servers).
  static commons::Result<std::unique_ptr<Transport>> ServerTls(int fd, SSL_CTX* ctx);

  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Reads up to `n` bytes, waiting for at least one; 0 means end of stream.
  // Bytes that are there are read whatever the deadline; a read that is
  // still waiting when it passes fails with ErrTimeout(), and the
  // connection can be read again.
  commons::Result<size_t> Read(char* buf, size_t n, Deadline deadline = std::nullopt)
      EXCLUDES(ssl_mutex);
  // Writes all of `data`. Writers must not overlap one another. A write
  // still waiting for room when its deadline passes fails with ErrTimeout();
  // part of `data` may have gone out.
  commons::Status Write(std::string_view data, Deadline deadline = std::nullopt)
      EXCLUDES(ssl_mutex);
  // Ends the connection in both directions without a word to the peer and
  // wakes a blocked read or write. Safe from any thread, more than once.
  commons::Status Close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // The server's certificate of a TLS connection; nothing on a plain one.
  std::optional<PeerCertificate> Peer() EXCLUDES(ssl_mutex);

  // Held for each step of the TLS session, never while waiting for the
  // network. Last in the order of the connection's locks (a lock-order
  // annotation above may name it); only Transport takes it.
  commons::Mutex ssl_mutex;

 private:
  Transport(int fd, SSL* ssl);
  commons::Status Handshake(bool client, Deadline deadline) EXCLUDES(ssl_mutex);
  // Waits until the socket is readable (`events` POLLIN) or writable, or
  // `deadline` passes: then the error names `op`.
  commons::Status Wait(short events, Deadline deadline, std::string_view op);
  commons::Error IoError(std::string_view op, int err) const;
  commons::Error TlsError(std::string_view op, int ssl_error) REQUIRES(ssl_mutex);

  int fd_;
  const bool tls_;  // whether ssl_ is set; fixed at construction
  SSL* ssl_ GUARDED_BY(ssl_mutex);
  std::atomic<bool> closed_{false};
  int last_errno_ GUARDED_BY(ssl_mutex) = 0;  // set by the socket I/O of a TLS step
  friend struct BioAccess;
};

// TCP's own keepalive for a link that must hear from its peer within
// `timeout` once it has been quiet for `idle`:
//   SO_KEEPALIVE on, TCP_KEEPIDLE = idle, TCP_KEEPINTVL = timeout / 3,
//   TCP_KEEPCNT = 3 (whole seconds, rounded up, at least one), so that the
//   probes of a quiet link cover about `timeout`;
//   TCP_USER_TIMEOUT = idle + timeout (milliseconds), so that data the peer
//   never acknowledges (a write, a probe) ends the connection by then.
// With TCP_USER_TIMEOUT set, Linux ends a link whose probes go unanswered
// once that long has passed since it last heard from the peer, whatever the
// count, so both ways end a dead link about idle + timeout after its last
// word.
struct TcpKeepalive {
  std::chrono::nanoseconds idle;
  std::chrono::nanoseconds timeout;
};

struct TcpOptions {
  // A connect still under way then fails with ErrTimeout(); none waits as
  // the system's connect does.
  Deadline deadline;
  // Absent: the socket keeps the system's defaults.
  std::optional<TcpKeepalive> keepalive;
};

// Connects to host:port over TCP (trying each address the name resolves
// to). Returns the connected socket. The name is resolved before the
// deadline counts for anything: only the connect is bounded by it.
commons::Result<int> DialTcp(const std::string& host, const std::string& port,
                             const TcpOptions& options = {});

}  // namespace central::client::transport
