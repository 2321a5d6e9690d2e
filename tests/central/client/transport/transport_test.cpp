// The byte stream's deadlines, plain and through TLS: a read or a write that
// is still waiting when its deadline passes fails and says so, one without a
// deadline waits on, and Close still wakes either; and the socket options
// that the TCP dial sets for a keepalive.
#include "central/client/transport/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "ws_test_server.h"

namespace central::client::transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class Kind { kPlain, kTls };

// Our end and the peer's, each a transport over one socket of a pair.
struct Pair {
  std::unique_ptr<Transport> ours;
  std::unique_ptr<Transport> peer;
};

class TransportTest : public ::testing::TestWithParam<Kind> {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() /
           ("nimbrel-transport-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const auto cert = testsupport::MakeCertificate(dir_.string());
    cert_file_ = new std::string(cert.cert);
    server_ctx_ = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(SSL_CTX_use_certificate_file(server_ctx_, cert.cert.c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(server_ctx_, cert.key.c_str(), SSL_FILETYPE_PEM), 1);
  }
  static void TearDownTestSuite() {
    SSL_CTX_free(server_ctx_);
    delete cert_file_;
    std::filesystem::remove_all(dir_);
  }
  void SetUp() override { ::setenv("SSL_CERT_FILE", cert_file_->c_str(), 1); }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  Pair Connect() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    if (GetParam() == Kind::kPlain) return {Transport::Plain(fds[0]), Transport::Plain(fds[1])};
    auto server = std::async(std::launch::async,
                             [fd = fds[1]] { return Transport::ServerTls(fd, server_ctx_); });
    auto client = Transport::ClientTls(fds[0], "127.0.0.1");
    auto peer = server.get();
    EXPECT_TRUE(client.has_value()) << client.error().message();
    EXPECT_TRUE(peer.has_value()) << peer.error().message();
    if (!client || !peer) return {};
    return {std::move(*client), std::move(*peer)};
  }

  static std::filesystem::path dir_;
  static std::string* cert_file_;
  static SSL_CTX* server_ctx_;
};
// Runs `op` (a read or a write on `t`) on a thread of its own and waits for
// it at most `bound`; an operation that outlives the bound is ended by
// closing `t`, and fails the test.
template <class Op>
auto Bounded(Transport& t, Op op, std::chrono::milliseconds bound = 10s) {
  auto running = std::async(std::launch::async, std::move(op));
  if (running.wait_for(bound) != std::future_status::ready) {
    (void)t.Close();
    ADD_FAILURE() << "still waiting after " << bound.count() << " ms";
  }
  return running.get();
}

// The CPU time of the calling thread.
std::chrono::nanoseconds ThreadCpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::filesystem::path TransportTest::dir_;
std::string* TransportTest::cert_file_ = nullptr;
SSL_CTX* TransportTest::server_ctx_ = nullptr;

TEST_P(TransportTest, ReadFailsOnceItsDeadlinePassesAndTheConnectionReadsOn) {
  Pair p = Connect();
  ASSERT_TRUE(p.ours && p.peer);
  char buf[64];
  const auto start = Clock::now();
  auto got = Bounded(*p.ours, [&] { return p.ours->Read(buf, sizeof buf, start + 250ms); });
  const auto waited = Clock::now() - start;
  ASSERT_FALSE(got.has_value()) << "read " << *got << " bytes from a silent peer";
  EXPECT_EQ(got.error().message(), "read: i/o timeout");
  EXPECT_TRUE(got.error().Is(ErrTimeout()));
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 5s);

  // What arrives before a later deadline is read, and bytes already there
  // are read even past one.
  auto late = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(100ms);
    return p.peer->Write("late");
  });
  got = Bounded(*p.ours, [&] { return p.ours->Read(buf, sizeof buf, Clock::now() + 5s); });
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(std::string(buf, *got), "late");
  ASSERT_TRUE(late.get());
  ASSERT_TRUE(p.peer->Write("there"));
  std::this_thread::sleep_for(50ms);
  got = p.ours->Read(buf, sizeof buf, Clock::now() - 1s);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(std::string(buf, *got), "there");
}

TEST_P(TransportTest, ReadWithoutDeadlineKeepsWaiting) {
  Pair p = Connect();
  ASSERT_TRUE(p.ours && p.peer);
  char buf[64];
  std::chrono::nanoseconds cpu{};
  auto read = std::async(std::launch::async, [&] {
    const auto before = ThreadCpu();
    auto got = p.ours->Read(buf, sizeof buf);
    cpu = ThreadCpu() - before;
    return got;
  });
  EXPECT_EQ(read.wait_for(1s), std::future_status::timeout);
  ASSERT_TRUE(p.peer->Write("at last"));
  if (read.wait_for(5s) != std::future_status::ready) {
    (void)p.ours->Close();  // so that the read ends and the test can
    FAIL() << "the read did not see the bytes";
  }
  auto got = read.get();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(std::string(buf, *got), "at last");
  // It slept in the kernel all along, as before deadlines existed.
  EXPECT_LT(cpu, 200ms);
}

TEST_P(TransportTest, WriteFailsOnceItsDeadlinePasses) {
  Pair p = Connect();
  ASSERT_TRUE(p.ours && p.peer);
  // More than the socket buffers hold, to a peer that reads nothing.
  const std::string data(size_t{32} << 20, 'x');
  const auto start = Clock::now();
  auto st = Bounded(*p.ours, [&] { return p.ours->Write(data, start + 250ms); });
  const auto waited = Clock::now() - start;
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "write: i/o timeout");
  EXPECT_TRUE(st.error().Is(ErrTimeout()));
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 5s);
}

TEST_P(TransportTest, CloseWakesAReadThatHasADeadline) {
  Pair p = Connect();
  ASSERT_TRUE(p.ours && p.peer);
  char buf[64];
  auto read = std::async(std::launch::async,
                         [&] { return p.ours->Read(buf, sizeof buf, Clock::now() + 30s); });
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(p.ours->Close());
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  auto got = read.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), kClosedText);
  EXPECT_FALSE(got.error().Is(ErrTimeout()));
}

INSTANTIATE_TEST_SUITE_P(Kinds, TransportTest, ::testing::Values(Kind::kPlain, Kind::kTls),
                         [](const auto& info) {
                           return info.param == Kind::kPlain ? std::string("Plain")
                                                             : std::string("Tls");
                         });

// What a socket holds of one option, as the kernel reports it.
int SocketOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

// The keepalive's socket options, derived from its two values as the header
// says; without one the socket keeps the system's defaults.
TEST(DialTcpTest, KeepaliveSetsTheSocketOptions) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  struct Case {
    const char* name;
    std::optional<TcpKeepalive> keepalive;
    int on, idle, interval, count, user_timeout_ms;
  };
  const Case cases[] = {
      {"none", std::nullopt, 0, -1, -1, -1, 0},
      {"the package's", TcpKeepalive{30s, 10s}, 1, 30, 4, 3, 40000},
      {"whole seconds, rounded up", TcpKeepalive{1500ms, 4s}, 1, 2, 2, 3, 5500},
      {"at least a second", TcpKeepalive{200ms, 300ms}, 1, 1, 1, 3, 500},
  };
  for (const Case& c : cases) {
    auto fd = DialTcp("127.0.0.1", port, {.keepalive = c.keepalive});
    ASSERT_TRUE(fd) << c.name << ": " << fd.error().message();
    EXPECT_EQ(SocketOption(*fd, SOL_SOCKET, SO_KEEPALIVE) != 0, c.on != 0) << c.name;
    if (c.on) {
      EXPECT_EQ(SocketOption(*fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle) << c.name;
      EXPECT_EQ(SocketOption(*fd, IPPROTO_TCP, TCP_KEEPINTVL), c.interval) << c.name;
      EXPECT_EQ(SocketOption(*fd, IPPROTO_TCP, TCP_KEEPCNT), c.count) << c.name;
    }
    EXPECT_EQ(SocketOption(*fd, IPPROTO_TCP, TCP_USER_TIMEOUT), c.user_timeout_ms) << c.name;
    ::close(*fd);
  }
  ::close(listener);
}

}  // namespace
}  // namespace central::client::transport
