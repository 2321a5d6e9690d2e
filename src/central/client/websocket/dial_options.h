// How one dial connects: what the caller adds to the opening handshake, the
// connection's buffer sizes, whose defaults are those of the agent's own
// connections, and how it proves its link alive.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "central/client/websocket/http_header.h"

namespace central::client::websocket {

// A connection that proves its peer is there. After `interval` with nothing
// received, the reader sends a ping; when nothing at all (a pong or any
// other frame) arrives within `timeout` of it, the reader ends with
// "websocket: no pong within <timeout>". Anything received resets the idle
// clock, so a busy link sends no ping; a quiet one wakes its reader once an
// interval, plus once for the pong.
//
// The socket also gets TCP's own keepalive and a bound on unacknowledged
// writes, from the same two values (transport.h, TcpKeepalive):
//   SO_KEEPALIVE on; TCP_KEEPIDLE = interval; TCP_KEEPINTVL = timeout / 3
//   and TCP_KEEPCNT = 3 (whole seconds, at least one); TCP_USER_TIMEOUT =
//   interval + timeout, so that a write the peer never acknowledges fails
//   by then, and so does a link whose keepalive probes go unanswered.
struct Keepalive {
  std::chrono::nanoseconds interval;
  std::chrono::nanoseconds timeout;
};

// The time limits of a dial and its connection. Absent, each waits as long
// as the network lets it, and the socket keeps its system defaults.
struct Liveness {
  std::optional<Keepalive> keepalive;
  // One deadline over the whole dial: the TCP connect, the TLS handshake,
  // the upgrade request and its answer. A dial that passes it fails with
  // "websocket: handshake not done within <limit>". Name resolution is not
  // under it; it is bounded by the resolver's own time limits.
  std::optional<std::chrono::nanoseconds> handshake_timeout;
};

// A plain value: the caller fills it, the dial reads it and keeps nothing.
struct DialOptions {
  // Sent with the opening handshake. A name that the handshake sets itself
  // (Upgrade, Connection, Sec-Websocket-*) fails the dial.
  Header header;
  // The connection's read and write buffers in bytes; 0 or less means 4096.
  // A message longer than the write buffer goes out as several frames of
  // that one message.
  int readBufSize = 4096;
  int writeBufSize = 4096;
  Liveness liveness;
  // When set, sees the server's answer to the opening handshake (status and
  // header) on the dialling thread before it is checked: a refused
  // handshake fails the dial with "websocket: bad handshake", and this is
  // where its status can still be read.
  std::function<void(const HandshakeResponse&)> answered;
};

}  // namespace central::client::websocket
