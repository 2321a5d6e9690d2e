// The byte stream under the WebSocket layer: a non-blocking socket, plain or
// through OpenSSL over a BIO of our own, that one thread reads while another
// writes and that Close() ends from any thread. OpenSSL is called through
// its table (internal/tls_library.h) alone.
#include "central/client/transport/transport.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "central/client/transport/internal/tls_error_strings.h"
#include "central/client/transport/internal/tls_library.h"

namespace central::client::transport {

using internal::LoadedTls;

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE on a
// connection the peer reset; this one sends with MSG_NOSIGNAL. OpenSSL calls
// Write and Read from inside the TLS steps, which Transport takes only under
// ssl_mutex: the analysis cannot see that through OpenSSL, hence the opt-out.
struct BioAccess {
  // BIO_clear_retry_flags, BIO_set_retry_read and BIO_set_retry_write,
  // which are macros over the table's functions.
  static constexpr int kRetryFlags = BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY;
  static int Write(BIO* b, const char* data, int len) NO_THREAD_SAFETY_ANALYSIS {
    const auto& tls = LoadedTls();
    auto* t = static_cast<Transport*>(tls.BIO_get_data(b));
    tls.BIO_clear_flags(b, kRetryFlags);
    const ssize_t n = ::send(t->fd_, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n < 0) {
      t->last_errno_ = errno;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        tls.BIO_set_flags(b, BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY);
      }
      return -1;
    }
    return static_cast<int>(n);
  }
  static int Read(BIO* b, char* data, int len) NO_THREAD_SAFETY_ANALYSIS {
    const auto& tls = LoadedTls();
    auto* t = static_cast<Transport*>(tls.BIO_get_data(b));
    tls.BIO_clear_flags(b, kRetryFlags);
    const ssize_t n = ::recv(t->fd_, data, static_cast<size_t>(len), 0);
    if (n < 0) {
      t->last_errno_ = errno;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        tls.BIO_set_flags(b, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
      }
      return -1;
    }
    return static_cast<int>(n);
  }
  static long Ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
  static int Create(BIO* b) {
    LoadedTls().BIO_set_init(b, 1);
    return 1;
  }
  static const BIO_METHOD* Method() {
    static BIO_METHOD* method = [] {
      const auto& tls = LoadedTls();
      BIO_METHOD* m =
          tls.BIO_meth_new(tls.BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nimbrel-socket");
      tls.BIO_meth_set_write(m, &BioAccess::Write);
      tls.BIO_meth_set_read(m, &BioAccess::Read);
      tls.BIO_meth_set_ctrl(m, &BioAccess::Ctrl);
      tls.BIO_meth_set_create(m, &BioAccess::Create);
      return m;
    }();
    return method;
  }
};

namespace {

// A library that cannot be loaded is this dial's error, like any other: the
// socket is closed and the loader's error returned.
commons::Status RequireTls(int fd) {
  if (const auto& loaded = internal::Tls(); !loaded) {
    ::close(fd);
    return commons::Fail(loaded.error());
  }
  return {};
}

std::string OpenSslErrors() {
  const auto& tls = LoadedTls();
  internal::LoadTlsErrorStrings();
  std::string out;
  while (unsigned long e = tls.ERR_get_error()) {
    char buf[256];
    tls.ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// Whether `path` is a folder of certificates named by subject hash
// ("1a2b3c4d.0"), which OpenSSL reads one root at a time as handshakes ask.
bool IsHashedFolder(const char* path) {
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return false;
  bool hashed = false;
  while (!hashed) {
    const dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    const std::string_view name(e->d_name);
    if (name.size() < 10 || name[8] != '.') continue;
    hashed = name.find_first_not_of("0123456789abcdef") == 8 &&
             name.find_first_not_of("0123456789", 9) == std::string_view::npos;
  }
  ::closedir(dir);
  return hashed;
}

// OpenSSL's default trust (the file of SSL_CERT_FILE or the bundle, the
// folders of SSL_CERT_DIR or the default folder, and the store on that
// folder), with one change: the bundle, which would be parsed whole into
// memory, is replaced by the default hashed folder when there is one. On
// hosts whose bundle and folder are made together the roots are the same.
void LoadTrust(SSL_CTX* ctx) {
  const auto& tls = LoadedTls();
  X509_STORE* store = tls.SSL_CTX_get_cert_store(ctx);
  const char* file = std::getenv(tls.X509_get_default_cert_file_env());
  const char* dirs = std::getenv(tls.X509_get_default_cert_dir_env());
  const char* default_dir = tls.X509_get_default_cert_dir();
  const bool bundle_as_folder = file == nullptr && IsHashedFolder(default_dir);
  // X509_LOOKUP_load_file, X509_LOOKUP_add_dir and X509_LOOKUP_add_store
  // are macros over X509_LOOKUP_ctrl.
  if (X509_LOOKUP* lookup = tls.X509_STORE_add_lookup(store, tls.X509_LOOKUP_file())) {
    if (file != nullptr) {
      tls.X509_LOOKUP_ctrl(lookup, X509_L_FILE_LOAD, file, X509_FILETYPE_PEM, nullptr);
    } else if (!bundle_as_folder) {
      tls.X509_LOOKUP_ctrl(lookup, X509_L_FILE_LOAD, tls.X509_get_default_cert_file(),
                           X509_FILETYPE_PEM, nullptr);
    }
  }
  if (X509_LOOKUP* lookup = tls.X509_STORE_add_lookup(store, tls.X509_LOOKUP_hash_dir())) {
    tls.X509_LOOKUP_ctrl(lookup, X509_L_ADD_DIR, dirs != nullptr ? dirs : default_dir,
                         X509_FILETYPE_PEM, nullptr);
    if (bundle_as_folder && dirs != nullptr) {
      tls.X509_LOOKUP_ctrl(lookup, X509_L_ADD_DIR, default_dir, X509_FILETYPE_PEM, nullptr);
    }
  }
  if (X509_LOOKUP* lookup = tls.X509_STORE_add_lookup(store, tls.X509_LOOKUP_store())) {
    tls.X509_LOOKUP_ctrl(lookup, X509_L_ADD_STORE, nullptr, 0, nullptr);
  }
  // A missing file or folder is no error here: the handshake then fails to
  // verify, as it would with OpenSSL's own default.
  tls.ERR_clear_error();
}

// The client context of the process, made at the first wss:// dial and
// shared by every connection after it: the trust store inside it keeps the
// roots that handshakes have looked up. It is made anew only when
// SSL_CERT_FILE or SSL_CERT_DIR differ from what it was made with; sessions
// keep a reference to the context they were made on.
class ClientContext {
 public:
  // A new session on the context, or null with OpenSSL's error queue set.
  SSL* NewSession() {
    const auto& tls = LoadedTls();
    const char* file = std::getenv(tls.X509_get_default_cert_file_env());
    const char* dirs = std::getenv(tls.X509_get_default_cert_dir_env());
    commons::MutexLock lock(mutex_);
    if (ctx_ == nullptr || !Same(file, file_) || !Same(dirs, dirs_)) {
      SSL_CTX* ctx = tls.SSL_CTX_new(tls.TLS_client_method());
      if (ctx == nullptr) return nullptr;
      // SSL_CTX_set_min_proto_version.
      tls.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
      tls.SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      LoadTrust(ctx);
      if (ctx_ != nullptr) tls.SSL_CTX_free(ctx_);
      ctx_ = ctx;
      file_ = Copy(file);
      dirs_ = Copy(dirs);
    }
    return tls.SSL_new(ctx_);
  }

 private:
  static std::optional<std::string> Copy(const char* v) {
    return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
  }
  static bool Same(const char* v, const std::optional<std::string>& kept) {
    return v == nullptr ? !kept.has_value() : kept.has_value() && *kept == v;
  }

  commons::Mutex mutex_;
  SSL_CTX* ctx_ GUARDED_BY(mutex_) = nullptr;  // lives as long as the process
  std::optional<std::string> file_ GUARDED_BY(mutex_);
  std::optional<std::string> dirs_ GUARDED_BY(mutex_);
};

ClientContext& SharedClientContext() {
  static auto* context = new ClientContext;  // never destroyed: sessions may outlive main
  return *context;
}

}  // namespace

const commons::Error& ErrTimeout() {
  static const commons::Error kErr("i/o timeout");
  return kErr;
}

Transport::Transport(int fd, SSL* ssl) : fd_(fd), tls_(ssl != nullptr), ssl_(ssl) {
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const int flags = ::fcntl(fd_, F_GETFL, 0);
  ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

Transport::~Transport() {
  if (ssl_ != nullptr) LoadedTls().SSL_free(ssl_);
  ::close(fd_);
}

std::unique_ptr<Transport> Transport::Plain(int fd) {
  return std::unique_ptr<Transport>(new Transport(fd, nullptr));
}

commons::Result<std::unique_ptr<Transport>> Transport::ClientTls(int fd, const std::string& host,
                                                                 Deadline deadline) {
  if (auto st = RequireTls(fd); !st) return std::unexpected(st.error());
  const auto& tls = LoadedTls();
  tls.ERR_clear_error();
  // Set up before the handshake, while nothing else can reach the session.
  SSL* ssl = SharedClientContext().NewSession();
  std::unique_ptr<Transport> t(new Transport(fd, ssl));  // closes fd on every way out
  if (ssl == nullptr) return commons::Fail("tls: " + OpenSslErrors());
  // The agent's connections are idle nearly all the time: their record
  // buffers (some 34 KB each) go back to the heap between reads and writes.
  // (SSL_set_mode.)
  tls.SSL_ctrl(ssl, SSL_CTRL_MODE,
               SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                   SSL_MODE_RELEASE_BUFFERS,
               nullptr);
  tls.SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
  X509_VERIFY_PARAM* param = tls.SSL_get0_param(ssl);
  tls.X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (tls.X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
    // Not an address literal: a name, sent as the server name too
    // (SSL_set_tlsext_host_name).
    tls.ERR_clear_error();
    if (tls.X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1 ||
        tls.SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                     const_cast<char*>(host.c_str())) != 1) {
      return commons::Fail("tls: invalid server name \"" + host + "\"");
    }
  }
  if (auto st = t->Handshake(true, deadline); !st) return std::unexpected(st.error());
  return t;
}

commons::Result<std::unique_ptr<Transport>> Transport::ServerTls(int fd, SSL_CTX* ctx) {
  if (auto st = RequireTls(fd); !st) return std::unexpected(st.error());
  const auto& tls = LoadedTls();
  tls.ERR_clear_error();
  SSL* ssl = tls.SSL_new(ctx);
  std::unique_ptr<Transport> t(new Transport(fd, ssl));
  if (ssl == nullptr) return commons::Fail("tls: " + OpenSslErrors());
  tls.SSL_ctrl(ssl, SSL_CTRL_MODE,
               SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, nullptr);
  tls.SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (auto st = t->Handshake(false, std::nullopt); !st) return std::unexpected(st.error());
  return t;
}

commons::Status Transport::Handshake(bool client, Deadline deadline) {
  const auto& tls = LoadedTls();
  BIO* bio = tls.BIO_new(BioAccess::Method());
  if (bio == nullptr) return commons::Fail("tls: " + OpenSslErrors());
  tls.BIO_set_data(bio, this);
  {
    commons::MutexLock lock(ssl_mutex);
    tls.SSL_set_bio(ssl_, bio, bio);
  }
  for (;;) {
    int err;
    {
      commons::MutexLock lock(ssl_mutex);
      const int ret = client ? tls.SSL_connect(ssl_) : tls.SSL_accept(ssl_);
      if (ret == 1) return {};
      err = tls.SSL_get_error(ssl_, ret);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        if (err == SSL_ERROR_SSL && tls.SSL_get_verify_result(ssl_) != X509_V_OK) {
          tls.ERR_clear_error();
          return commons::Fail(std::string("tls: failed to verify certificate: ") +
                               tls.X509_verify_cert_error_string(tls.SSL_get_verify_result(ssl_)));
        }
        return std::unexpected(TlsError("handshake", err));
      }
    }
    if (auto st = Wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, "handshake"); !st) {
      return st;
    }
  }
}

commons::Status Transport::Wait(short events, Deadline deadline, std::string_view op) {
  for (;;) {
    if (closed()) return commons::Fail(std::string(kClosedText));
    int timeout_ms = -1;  // without a deadline, as long as it takes
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        return std::unexpected(
            commons::Error::Wrap(std::string(op) + ": i/o timeout", ErrTimeout()));
      }
      // Rounded up: a wait never ends before its deadline.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    pollfd p{fd_, events, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError("poll", errno));
    if (closed()) return commons::Fail(std::string(kClosedText));
    if (n == 0) continue;  // timed out: the deadline is looked at again above
    return {};
  }
}

commons::Error Transport::IoError(std::string_view op, int err) const {
  if (closed()) return commons::Error(std::string(kClosedText));
  std::string text(op);
  text += ": ";
  text += std::strerror(err);
  for (size_t i = op.size() + 2; i < op.size() + 3 && i < text.size(); ++i) {
    text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  }
  return commons::Error(text);
}

commons::Error Transport::TlsError(std::string_view op, int ssl_error) {
  const auto& tls = LoadedTls();
  if (closed()) {
    tls.ERR_clear_error();
    return commons::Error(std::string(kClosedText));
  }
  if (ssl_error == SSL_ERROR_SYSCALL && last_errno_ != 0) {
    tls.ERR_clear_error();
    return IoError(op == "write" ? "write" : "read", last_errno_);
  }
  std::string detail = OpenSslErrors();
  if (detail.empty()) detail = "error " + std::to_string(ssl_error);
  return commons::Error("tls: " + std::string(op) + ": " + detail);
}

commons::Result<size_t> Transport::Read(char* buf, size_t n, Deadline deadline) {
  for (;;) {
    if (closed()) return commons::Fail(std::string(kClosedText));
    if (!tls_) {
      const ssize_t got = ::recv(fd_, buf, n, 0);
      if (got > 0) return static_cast<size_t>(got);
      if (got == 0) {
        if (closed()) return commons::Fail(std::string(kClosedText));
        return size_t{0};
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(IoError("read", errno));
      if (auto st = Wait(POLLIN, deadline, "read"); !st) return std::unexpected(st.error());
      continue;
    }
    const auto& tls = LoadedTls();
    size_t got = 0;
    int ret, err;
    {
      commons::MutexLock lock(ssl_mutex);
      tls.ERR_clear_error();
      last_errno_ = 0;
      ret = tls.SSL_read_ex(ssl_, buf, n, &got);
      err = ret == 1 ? SSL_ERROR_NONE : tls.SSL_get_error(ssl_, ret);
      if (ret != 1 && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE &&
          err != SSL_ERROR_ZERO_RETURN) {
        return std::unexpected(TlsError("read", err));
      }
    }
    if (ret == 1) return got;
    if (err == SSL_ERROR_ZERO_RETURN) {
      if (closed()) return commons::Fail(std::string(kClosedText));
      return size_t{0};
    }
    if (auto st = Wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, "read"); !st) {
      return std::unexpected(st.error());
    }
  }
}

commons::Status Transport::Write(std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    if (closed()) return commons::Fail(std::string(kClosedText));
    if (!tls_) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(IoError("write", errno));
      if (auto st = Wait(POLLOUT, deadline, "write"); !st) return st;
      continue;
    }
    const auto& tls = LoadedTls();
    size_t put = 0;
    int ret, err;
    {
      commons::MutexLock lock(ssl_mutex);
      tls.ERR_clear_error();
      last_errno_ = 0;
      ret = tls.SSL_write_ex(ssl_, data.data(), data.size(), &put);
      err = ret == 1 ? SSL_ERROR_NONE : tls.SSL_get_error(ssl_, ret);
      if (ret != 1 && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        return std::unexpected(TlsError("write", err));
      }
    }
    if (ret == 1) {
      data.remove_prefix(put);
      continue;
    }
    if (auto st = Wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, "write"); !st) {
      return st;
    }
  }
  return {};
}

namespace {

std::string NameText(const X509_NAME* name) {
  const auto& tls = LoadedTls();
  BIO* bio = tls.BIO_new(tls.BIO_s_mem());
  if (bio == nullptr) return "";
  tls.X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  // BIO_get_mem_data.
  const long n = tls.BIO_ctrl(bio, BIO_CTRL_INFO, 0, reinterpret_cast<char*>(&data));
  std::string text(data, n > 0 ? static_cast<size_t>(n) : 0);
  tls.BIO_free(bio);
  return text;
}

std::string TimeText(const ASN1_TIME* t) {
  tm parts{};
  if (LoadedTls().ASN1_TIME_to_tm(t, &parts) != 1) return "";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buf;
}

}  // namespace

std::optional<PeerCertificate> Transport::Peer() {
  if (!tls_) return std::nullopt;
  commons::MutexLock lock(ssl_mutex);
  const auto& tls = LoadedTls();
  X509* cert = tls.SSL_get1_peer_certificate(ssl_);
  if (cert == nullptr) return std::nullopt;
  PeerCertificate peer{NameText(tls.X509_get_subject_name(cert)),
                       NameText(tls.X509_get_issuer_name(cert)),
                       TimeText(tls.X509_get0_notAfter(cert))};
  tls.X509_free(cert);
  return peer;
}

commons::Status Transport::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  // shutdown(2), not close(2): the descriptor stays ours until destruction,
  // so a thread still in poll or recv never meets a reused number.
  if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) {
    return commons::Fail(std::string("close: ") + std::strerror(errno));
  }
  return {};
}

}  // namespace central::client::transport
