// The only unit of the client that includes Asio: name resolution and the
// TCP connect, bounded by a deadline when the dial has one, and the socket's
// keepalive options. Everything after that runs on the bare socket.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "central/client/transport/transport.h"

namespace central::client::transport {
namespace {

int WholeSeconds(std::chrono::nanoseconds d) {
  const auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return s < 1 ? 1 : (s > INT32_MAX ? INT32_MAX : static_cast<int>(s));
}

commons::Status SetKeepalive(int fd, const TcpKeepalive& k) {
  const auto user_ms = std::chrono::ceil<std::chrono::milliseconds>(k.idle + k.timeout).count();
  const struct {
    int level, name, value;
    const char* what;
  } options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"},
      {IPPROTO_TCP, TCP_KEEPIDLE, WholeSeconds(k.idle), "TCP_KEEPIDLE"},
      {IPPROTO_TCP, TCP_KEEPINTVL, WholeSeconds(k.timeout / 3), "TCP_KEEPINTVL"},
      {IPPROTO_TCP, TCP_KEEPCNT, 3, "TCP_KEEPCNT"},
      {IPPROTO_TCP, TCP_USER_TIMEOUT, user_ms > INT32_MAX ? INT32_MAX : static_cast<int>(user_ms),
       "TCP_USER_TIMEOUT"},
  };
  for (const auto& o : options) {
    if (::setsockopt(fd, o.level, o.name, &o.value, sizeof o.value) != 0) {
      return commons::Fail(std::string("setsockopt ") + o.what + ": " + std::strerror(errno));
    }
  }
  return {};
}

}  // namespace

commons::Result<int> DialTcp(const std::string& host, const std::string& port,
                             const TcpOptions& options) {
  namespace asio = boost::asio;
  const std::string what = "dial tcp " + host + ":" + port + ": ";
  const auto fail = [&](const boost::system::error_code& ec) {
    return commons::Fail(what + ec.message());
  };
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto endpoints = resolver.resolve(host, port, asio::ip::resolver_base::numeric_service, ec);
  if (ec) return fail(ec);
  asio::ip::tcp::socket socket(io);
  if (!options.deadline) {
    asio::connect(socket, endpoints, ec);
  } else {
    // The connect runs on this thread alone, until it is done or the
    // deadline passes; closing the socket then ends it.
    bool done = false;
    asio::async_connect(socket, endpoints,
                        [&](const boost::system::error_code& e, const asio::ip::tcp::endpoint&) {
                          ec = e;
                          done = true;
                        });
    io.run_until(*options.deadline);
    if (!done) {
      boost::system::error_code ignored;
      socket.close(ignored);
      io.restart();
      io.run();
      return std::unexpected(commons::Error::Wrap(what + "i/o timeout", ErrTimeout()));
    }
  }
  if (ec) return fail(ec);
  const int fd = socket.release(ec);
  if (ec) return fail(ec);
  if (options.keepalive) {
    if (auto st = SetKeepalive(fd, *options.keepalive); !st) {
      ::close(fd);
      return commons::Fail(what + st.error().message());
    }
  }
  return fd;
}

}  // namespace central::client::transport
