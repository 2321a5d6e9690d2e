// How one dial connects: what the caller adds to the opening handshake and
// the connection's buffer sizes, whose defaults are those of the agent's
// own connections.
#pragma once

#include "central/client/websocket/http_header.h"

namespace central::client::websocket {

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

  // Time limits: there are none yet, so a dial and its connection wait as
  // long as the network lets them. They belong here, each optional, so that
  // a dial that leaves them out keeps waiting as it does now:
  // - a handshake time limit: one deadline over the TCP connect (DialTcp),
  //   the TLS handshake (Transport::ClientTls, whose waits go through the
  //   same Wait as reads and writes), and the upgrade request and its
  //   answer (the transport's Write and Read in Conn::Dial, which take a
  //   deadline);
  // - a keepalive: a ping after an interval without traffic and a time
  //   limit on its pong (a deadline on the reader's Read), and the socket's
  //   TCP keepalive and TCP_USER_TIMEOUT options, set where DialTcp connects.
};

}  // namespace central::client::websocket
