// The RPC client: one WebSocket connection to an endpoint of the central
// server. Calls wait for the response with their number; notifications go
// one way; the server's notifications and close frames reach callbacks that
// run on the connection's reader thread, one message at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "central/client/websocket/dial_options.h"
#include "central/client/websocket/endpoint.h"
#include "central/client/websocket/http_header.h"
#include "commons/context.h"
#include "commons/error.h"

namespace central::client {

// The handshake's header maps, where a dial goes and how it connects, as the
// WebSocket layer defines them.
using websocket::DialOptions;
using websocket::Endpoint;
using websocket::EndpointOf;
using websocket::HandshakeResponse;
using websocket::Header;
using websocket::ParseUrl;

// The parameters are the reader's own, valid for the call: a callback that
// keeps them copies them, so that a burst of notifications reuses one list.
using OnNotifyFunc =
    std::function<void(const std::string& method, const std::vector<std::string>& params)>;
using OnCloseFunc = std::function<void(int code, const std::string& text)>;
using OnEndFunc = std::function<void(const commons::Error& err)>;

// Where a call's result goes: receives the raw JSON text of the response's
// "result" and decodes it. An error fails the call with "reading body "
// and the error's message, and ends the connection's reader.
class ResultTarget {
 public:
  virtual ~ResultTarget() = default;
  virtual commons::Status Decode(std::string_view json) = 0;
};

// The shared error of a client that is shut down or whose reader ended.
const commons::Error& ErrShutdown();

// An error the server reported for a call; its message is the server's text.
commons::Error ServerError(std::string text);
bool IsServerError(const commons::Error& err);

class Client {
 public:
  virtual ~Client() = default;

  // Sends a request and waits, without a time limit, for its completion.
  // `result` may be null when no result is expected.
  virtual commons::Status Call(std::string_view method, const std::vector<std::string>& args,
                               ResultTarget* result) = 0;
  // Connects to `endpoint` as `options` say (extra handshake headers, buffer
  // sizes) and starts the reader thread.
  virtual commons::Result<HandshakeResponse> Dial(const Endpoint& endpoint,
                                                  const DialOptions& options) = 0;
  // Sends a notification; returns the write's error.
  virtual commons::Status Notify(std::string_view method, const std::vector<std::string>& args) = 0;
  // Appends a close callback.
  virtual void OnClose(OnCloseFunc cb) = 0;
  // Appends a callback for the reader's end on its own (a close frame, a
  // lost connection, a message it cannot read), with the error that ended
  // it; after Shutdown or destruction it does not run. It runs on the reader
  // thread, after the pending calls have completed, and must not destroy
  // the client.
  virtual void OnEnd(OnEndFunc cb) = 0;
  // Sets the notification callback, replacing an earlier one; every
  // notification read after it returns goes to the new one.
  virtual void OnNotify(OnNotifyFunc cb) = 0;
  // Closes the connection at once, without a close frame; does not wait for
  // the reader. `ctx` is not consulted. A second call returns ErrShutdown().
  virtual commons::Status Shutdown(const commons::Context& ctx) = 0;
};

// An unconnected client. Destroying a connected client closes its
// connection and waits for its reader thread, which then logs nothing; it
// must not be destroyed from one of its own callbacks.
std::unique_ptr<Client> NewClient();

// Reads `url` ("ws://" or "wss://") and dials it, for a caller that dials a
// URL once; "malformed ws or wss URL" when it is no such address.
commons::Result<HandshakeResponse> DialUrl(Client& client, std::string_view url,
                                           const DialOptions& options);

}  // namespace central::client
