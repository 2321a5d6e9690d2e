// The only unit of the client that includes Asio: name resolution and the
// TCP connect. Everything after that runs on the bare socket.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "central/client/transport/transport.h"

namespace central::client::transport {

commons::Result<int> DialTcp(const std::string& host, const std::string& port) {
  namespace asio = boost::asio;
  const auto fail = [&](const boost::system::error_code& ec) {
    return commons::Fail("dial tcp " + host + ":" + port + ": " + ec.message());
  };
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto endpoints = resolver.resolve(host, port, asio::ip::resolver_base::numeric_service, ec);
  if (ec) return fail(ec);
  asio::ip::tcp::socket socket(io);
  asio::connect(socket, endpoints, ec);
  if (ec) return fail(ec);
  const int fd = socket.release(ec);
  if (ec) return fail(ec);
  return fd;
}

}  // namespace central::client::transport
