// The substitute central server on Asio and Beast: its endpoints run as
// coroutines on one thread, and operator commands come in on another.
#include "server.h"

#include <poll.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "commons/json_writer.h"
#include "handshake_budget.h"
#include "registration.h"
#include "registry.h"

namespace central_sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using asio::awaitable;
using tcp = asio::ip::tcp;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Each awaited operation with this token yields a tuple that starts with the error code instead of
// throwing, so a failed read or write is an ordinary branch and the caller has to look at the code
// itself.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// The letter case is part of both names: UnknownNotification sends the same words in another case
// as methods an agent must ignore.
constexpr char kAcceptMethod[] = "NoAuthProbeService.acceptNoAuthProbe";
constexpr char kDenyMethod[] = "NoAuthProbeService.denyNoauthProbe";

// Set once by Run, before the first line.
bool g_timestamps = false;

// Every event is one line, flushed at once, so that a test reading the pipe
// sees it as soon as it happens. With timestamps the line starts with the
// monotonic clock's seconds, which other processes on the host share.
void Emit(std::string_view line) {
  // All callers run on the thread that runs the io_context, so the separate writes that make up
  // one line cannot mix with another line's.
  if (g_timestamps) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Nanoseconds are cut to microseconds and padded to six digits: 5 s and 42000000 ns print as
    // "5.042000 ".
    std::fprintf(stdout, "%lld.%06ld ", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000);
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Keeps a peer's text on one output line.
std::string OneLine(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // Trailing line ends are gone by now; those inside the text become visible escapes, so "a", line
  // feed, "b", line feed comes out as a\nb on one line.
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

// A notification in the agent's own wire form: compact, protocol first,
// "params" only when there are any, one line feed after the object.
std::string Notification(std::string_view method, const std::vector<std::string>& params) {
  // With the method "M" and the params 1 and 2 the result is
  // {"protocol":"RPC/1.0","method":"M","params":["1","2"]} and a line feed.
  std::string out = R"({"protocol":"RPC/1.0","method":)";
  commons::json::AppendString(out, method);
  if (!params.empty()) {
    out += ",\"params\":[";
    for (size_t i = 0; i < params.size(); ++i) {
      if (i > 0) out += ',';
      commons::json::AppendString(out, params[i]);
    }
    out += ']';
  }
  out += "}\n";
  return out;
}

// Notifications an agent must ignore: a foreign method, and the two admission
// names spelled with the wrong letter case.
std::string UnknownNotification(unsigned i) {
  // The three kinds take turns: i = 0 sends the foreign method with "1", i = 1 the misspelt
  // acceptance with "not-a-probe-id-2", i = 2 the misspelt denial without params, and i = 3 starts
  // over with "4".
  const std::string n = std::to_string(i + 1);
  switch (i % 3) {
    case 0:
      return Notification("SimService.unknownNotification", {n});
    case 1:
      return Notification("NoAuthProbeService.acceptnoauthprobe", {"not-a-probe-id-" + n});
    default:
      return Notification("NoAuthProbeService.DenyNoauthProbe", {});
  }
}

// Uses the error-code form because the peer may have gone between the accept and this call. IPv6
// addresses get brackets so that the port stays distinguishable, as in [::1]:5000.
std::string PeerText(const tcp::socket& socket) {
  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return "unknown peer";
  const std::string address = peer.address().to_string();
  return (peer.address().is_v6() ? "[" + address + "]" : address) + ":" +
         std::to_string(peer.port());
}

enum class Endpoint { kAuth, kProbe, kMetrics, kNone };

// Expects a path whose query is already cut off, as Session does. Only the ending counts:
// /api/probe is the probe endpoint, while /api/probe/ matches nothing.
Endpoint EndpointOf(std::string_view path) {
  // The agent joins the server's own path with the endpoint, so /api/auth is
  // the admission endpoint of a server at /api.
  if (path.ends_with("/auth")) return Endpoint::kAuth;
  if (path.ends_with("/probe")) return Endpoint::kProbe;
  if (path.ends_with("/metrics")) return Endpoint::kMetrics;
  return Endpoint::kNone;
}

// Hides whether the stream is plain or TLS, so that the admission table and the timer coroutines
// can hold either kind. Send and Close just queue work and return at once.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void Send(std::string text) = 0;
  virtual void Close() = 0;
  virtual bool Gone() const = 0;
};

// Coroutine calls below pass only named values: g++ 12 mishandles temporaries
// (conditional expressions in particular) inside co_await expressions.

// One open WebSocket. Writes go through a queue drained by one writer, since
// a stream takes a single write at a time; one reader runs beside it.
template <class Stream>
class WsConnection : public Connection, public std::enable_shared_from_this<WsConnection<Stream>> {
 public:
  // The timer takes its executor from ws_, so ws_ has to stay declared before signal_.
  WsConnection(Stream stream) : ws_(std::move(stream)), signal_(ws_.get_executor()) {}

  websocket::stream<Stream>& ws() { return ws_; }

  // `label` names the connection in output lines ("admission KEY", "probe ID").
  void Start(std::string label, std::string sent_prefix, std::string close_line) {
    // Call once, after the upgrade has succeeded and while a shared_ptr owns the object: the
    // writer takes a share of its own, and a second writer would break the rule of one write at a
    // time. Anything queued earlier waits for it.
    label_ = std::move(label);
    sent_prefix_ = std::move(sent_prefix);
    close_line_ = std::move(close_line);
    asio::co_spawn(ws_.get_executor(), Writer(this->shared_from_this()), asio::detached);
  }

  void Send(std::string text) override { Push(Item{false, std::move(text)}); }
  // The close request takes its place in the queue, so messages sent before it still go out first.
  void Close() override { Push(Item{true, {}}); }
  bool Gone() const override { return gone_; }

  // Prints what the peer sends (an agent should send nothing) until the
  // connection ends; returns why it ended.
  awaitable<beast::error_code> ReadUntilGone() {
    // This is the one place that notices the end of a connection, so its owner has to await it for
    // as long as the connection should live.
    beast::flat_buffer buffer;
    for (;;) {
      // An idle connection holds no read buffer: the read starts once the
      // peer has sent something.
      auto [waited] = co_await beast::get_lowest_layer(ws_).socket().async_wait(
          tcp::socket::wait_read, kNoThrow);
      beast::error_code ec = waited;
      if (!ec) std::tie(ec, std::ignore) = co_await ws_.async_read(buffer, kNoThrow);
      if (ec) {
        // The flag must be set before the cancel: the writer wakes up, sees it and returns, which
        // releases its share of the connection. From then on Push drops whatever it is given.
        gone_ = true;
        signal_.cancel();
        co_return ec;
      }
      Emit("message " + label_ + " " + OneLine(beast::buffers_to_string(buffer.data())));
      // Consuming comes first, because shrinking frees just the part of the buffer that holds no
      // unread bytes.
      buffer.consume(buffer.size());
      buffer.shrink_to_fit();
    }
  }

 private:
  // With close set, the text is unused and the item ends the writer.
  struct Item {
    bool close;
    std::string text;
  };

  void Push(Item item) {
    // The timer serves as a condition variable. If the writer is waiting, the cancel wakes it; if
    // it is in the middle of a write, there is nothing to cancel and it finds the new item when it
    // next checks the queue. One thread runs both, so no wake-up is lost in between.
    if (gone_) return;
    outbox_.push_back(std::move(item));
    signal_.cancel();
  }

  static awaitable<void> Writer(std::shared_ptr<WsConnection> self) {
    for (;;) {
      while (self->outbox_.empty() && !self->gone_) {
        // The deadline is out of reach, so the wait ends through a cancel from Push or from the
        // reader. The loop then checks the conditions again.
        self->signal_.expires_at(asio::steady_timer::time_point::max());
        co_await self->signal_.async_wait(kNoThrow);
      }
      if (self->gone_) co_return;
      // The item moves into the coroutine's frame, since its text has to stay alive until the
      // asynchronous write is done.
      Item item = std::move(self->outbox_.front());
      self->outbox_.pop_front();
      if (item.close) {
        // The line is printed before the closing handshake starts. The writer ends after it, so
        // items queued behind a close are not sent.
        Emit(self->close_line_);
        co_await self->ws_.async_close(websocket::close_code::normal, kNoThrow);
        co_return;
      }
      self->ws_.text(true);
      auto [ec, n] = co_await self->ws_.async_write(asio::buffer(item.text), kNoThrow);
      // A failed write ends the writer without a line; the end of the connection is reported
      // through ReadUntilGone.
      if (ec) co_return;
      // Printed after the write has succeeded, so the line shows what was handed to the transport
      // and not what was merely queued.
      Emit(self->sent_prefix_ + " " + OneLine(item.text));
    }
  }

  websocket::stream<Stream> ws_;
  asio::steady_timer signal_;
  std::deque<Item> outbox_;
  // Set by the reader alone, and not reset.
  bool gone_ = false;
  std::string label_;
  std::string sent_prefix_;
  std::string close_line_;
};

// Keeps fractions of a second: 0.25 becomes 250 ms.
asio::steady_timer::duration Seconds(double s) {
  return std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(s));
}

// What became of the handshakes of one endpoint: each ends completed (101),
// busy (503), refused (any other answer) or failed (no answer).
struct EndpointCounts {
  // An answered handshake adds one to exactly one of the last four, so 10 handshakes may show as 7
  // completed, 2 busy and 1 refused. A smaller sum means that some are still being answered, for
  // instance waiting out handshake_delay.
  uint64_t handshakes = 0, completed = 0, busy = 0, refused = 0, failed = 0;
};

struct Counts {
  EndpointCounts auth, probe, metrics, other;
  uint64_t registrations = 0;
  uint64_t reconnections = 0;  // admissions with a key the server knows

  // Returns a reference so that callers can increment in place. Paths that match no endpoint are
  // gathered under "other".
  EndpointCounts& Of(Endpoint endpoint) {
    switch (endpoint) {
      case Endpoint::kAuth:
        return auth;
      case Endpoint::kProbe:
        return probe;
      case Endpoint::kMetrics:
        return metrics;
      case Endpoint::kNone:
        break;
    }
    return other;
  }

  void Print() const {
    const auto line = [](const char* name, const EndpointCounts& c) {
      // Large enough for the worst case: about 60 characters of fixed text and name plus five
      // numbers of up to 20 digits make some 160.
      char text[256];
      std::snprintf(text, sizeof text,
                    "counts %s handshakes=%" PRIu64 " completed=%" PRIu64 " busy=%" PRIu64
                    " refused=%" PRIu64 " failed=%" PRIu64,
                    name, c.handshakes, c.completed, c.busy, c.refused, c.failed);
      Emit(text);
    };
    line("auth", auth);
    line("probe", probe);
    line("metrics", metrics);
    line("other", other);
    Emit("counts registrations=" + std::to_string(registrations) +
         " reconnections=" + std::to_string(reconnections));
  }
};

// Everything here runs on the io_context's thread, including operator commands, which are posted
// to it; that is why no member has a lock. Between two co_awaits a coroutine sees state that no
// other one can change. The options, registry and TLS context are borrowed and must outlive the
// server.
class Server {
 public:
  Server(asio::io_context& io, const Options& options, Registry& registry, ssl::context* tls)
      : io_(io),
        options_(options),
        registry_(registry),
        tls_(tls),
        budget_(options.handshake_rate.value_or(1)) {}

  awaitable<void> AcceptLoop(tcp::acceptor& acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
      // An aborted accept means the acceptor is being closed. Other errors, such as running out of
      // descriptors, may persist, and the pause keeps the loop from spinning and flooding the
      // output while they do.
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        Emit("accept failed: " + ec.message());
        asio::steady_timer pause(io_, std::chrono::milliseconds(100));
        co_await pause.async_wait(kNoThrow);
        continue;
      }
      // Taken now, because the socket is moved into its stream below. The text travels with the
      // session and stays usable after the peer has gone.
      std::string peer = PeerText(socket);
      // Every frame leaves at once, as a real server sends them: an answer
      // held back for the agent's acknowledgement would time the agent's
      // delayed ACK, not the agent.
      socket.set_option(tcp::no_delay(true), ec);
      if (tls_ != nullptr) {
        // Each session is a coroutine that owns its stream, so a slow handshake does not hold up
        // the next accept.
        Spawn(Session(TlsStream(std::move(socket), *tls_), std::move(peer)));
      } else {
        Spawn(Session(PlainStream(std::move(socket)), std::move(peer)));
      }
    }
  }

  void Command(const std::string& line) {
    // Splits at white space, so extra blanks and the carriage return of a CRLF line disappear:
    // "accept  K1" gives the words "accept" and "K1". A known verb with the wrong number of words
    // falls through to the unknown-command error.
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > start) words.push_back(line.substr(start, i - start));
    }
    if (words.empty()) return;
    const std::string& verb = words[0];
    if (verb == "list" && words.size() == 1) {
      auto pending = registry_.Pending();
      if (pending.empty()) Emit("no pending registrations");
      for (const Entry* e : pending) Emit("pending " + e->key + " " + e->summary);
    } else if ((verb == "accept" || verb == "deny") && words.size() == 2) {
      // Checked here so that a mistyped key gets its own message and Decide is called with known
      // keys only.
      if (registry_.Find(words[1]) == nullptr) {
        Emit("error: unknown key " + words[1]);
        return;
      }
      Decide(words[1], verb == "accept");
    } else if (verb == "counts" && words.size() == 1) {
      counts_.Print();
    } else if (verb == "quit" && words.size() == 1) {
      Stop();
    } else {
      Emit("error: unknown command \"" + OneLine(line) +
           "\" (list, accept KEY, deny KEY, counts, quit)");
    }
  }

  void Stop() {
    // The counts come before io_.stop(), after which no further handler runs; "stopped" is
    // therefore the last line printed.
    counts_.Print();
    Emit("stopped");
    io_.stop();
  }

 private:
  template <class Task>
  void Spawn(Task task) {
    // With asio::detached an exception leaving the coroutine would vanish. This handler prints it,
    // and the failure of one connection leaves the others running.
    asio::co_spawn(io_, std::move(task), [](const std::exception_ptr& e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        Emit(std::string("error: connection failed: ") + x.what());
      }
    });
  }

  template <class Stream>
  awaitable<void> Session(Stream stream, std::string peer) {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // A peer that connects and then stalls is dropped after 30 seconds. The deadline is lifted
      // after the handshake because it belongs to the stream and would otherwise cut off the reads
      // that follow.
      beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
      auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kNoThrow);
      if (ec) {
        Emit("tls handshake failed " + peer + ": " + ec.message());
        co_return;
      }
      beast::get_lowest_layer(stream).expires_never();
    }
    if (options_.hold_handshake) {
      Emit("holding handshake " + peer);
      // Reads and discards the peer's bytes without answering, since only a pending read reveals
      // that the peer has given up.
      char sink[1024];
      for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kNoThrow);
        if (ec) break;
      }
      Emit("held connection ended " + peer);
      co_return;
    }

    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    auto [ec, n] = co_await http::async_read(stream, buffer, req, kNoThrow);
    if (ec) {
      Emit("bad request from " + peer + ": " + ec.message());
      co_return;
    }
    // The WebSocket layer brings its own timeouts; a deadline left on the TCP stream would end a
    // healthy connection after 30 seconds.
    beast::get_lowest_layer(stream).expires_never();
    // Thousands of connections stay open: none keeps its request's buffer.
    buffer.shrink_to_fit();

    std::string path(req.target());
    // The endpoint is matched at the end of the path, so a query has to go first: /api/auth?x=1
    // becomes /api/auth.
    if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
    Emit("handshake " + OneLine(path) + " from " + peer);
    const Endpoint endpoint = EndpointOf(path);
    // Counting starts here, so failed TLS handshakes, held connections and unreadable requests do
    // not appear in the counts.
    ++counts_.Of(endpoint).handshakes;
    if (endpoint == Endpoint::kNone) {
      const std::string reason = "no such endpoint";
      co_await Refuse(stream, req, path, http::status::not_found, reason);
      co_return;
    }
    if (!websocket::is_upgrade(req)) {
      const std::string reason = "not a WebSocket upgrade";
      co_await Refuse(stream, req, path, http::status::bad_request, reason);
      co_return;
    }
    // Load as a busy server meets it: slow answers, and refusals beyond its rate.
    if (options_.handshake_delay) {
      // Wrong paths and requests that are no upgrade have been refused by now without delay. Each
      // session has its own timer, so many handshakes wait side by side.
      asio::steady_timer slow(io_, Seconds(*options_.handshake_delay));
      co_await slow.async_wait(kNoThrow);
    }
    // Asked after the delay, so a busy answer is slow too, and before any key is examined, so a
    // handshake refused later for its key has also gone through the budget.
    if (options_.handshake_rate && !budget_.Take()) {
      const std::string reason = "busy";
      co_await Refuse(stream, req, path, http::status::service_unavailable, reason);
      co_return;
    }
    if (endpoint == Endpoint::kAuth) {
      // The stream and request move into the next coroutine, and this one must not touch them
      // again.
      co_await Admission(std::move(stream), std::move(req), path);
    } else {
      std::string kind = endpoint == Endpoint::kProbe ? "probe" : "metrics";
      co_await ProbeLink(std::move(stream), std::move(req), path, std::move(kind));
    }
  }

  template <class Stream>
  awaitable<void> Refuse(Stream& stream, const http::request<http::string_body>& req,
                         const std::string& path, http::status status, const std::string& reason) {
    Emit("refused " + OneLine(path) + " " + std::to_string(static_cast<int>(status)) + " " +
         reason);
    // The refusal is counted before it is written, so it counts even if the peer does not wait for
    // the answer.
    EndpointCounts& counts = counts_.Of(EndpointOf(path));
    ++(status == http::status::service_unavailable ? counts.busy : counts.refused);
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, "text/plain");
    if (status == http::status::service_unavailable)
      res.set(http::field::retry_after, std::to_string(options_.retry_after));
    res.keep_alive(false);
    res.body() = reason + "\n";
    // Derives the Content-Length from the body, so it has to follow the assignment of the body.
    res.prepare_payload();
    co_await http::async_write(stream, res, kNoThrow);
    beast::error_code ignored;
    // Ends the sending side alone: the peer can still read the answer and then sees the end of the
    // stream. The socket itself closes when the session's stream is destroyed.
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  template <class Stream>
  awaitable<std::shared_ptr<WsConnection<Stream>>> Upgrade(
      Stream stream, const http::request<http::string_body>& req, const std::string& path,
      std::string set_key) {
    // Takes over the stream. The caller gets the connection after a completed handshake, or null
    // after a failed one that is already counted and reported, so null just means to return.
    auto conn = std::make_shared<WsConnection<Stream>>(std::move(stream));
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = std::chrono::seconds(30);
    timeout.idle_timeout = websocket::stream_base::none();  // connections stay open however quiet
    timeout.keep_alive_pings = false;
    conn->ws().set_option(timeout);
    if (!set_key.empty()) {
      // The decorator adds the header to the 101 response, which is how a newly registered agent
      // learns its key.
      conn->ws().set_option(websocket::stream_base::decorator(
          [set_key](websocket::response_type& res) { res.set("Nimbrel-Set-NoAuth-ID", set_key); }));
    }
    // The request has already been read from the stream, so it is passed in; without it the call
    // would wait for another one.
    auto [ec] = co_await conn->ws().async_accept(req, kNoThrow);
    EndpointCounts& counts = counts_.Of(EndpointOf(path));
    if (ec) {
      ++counts.failed;
      Emit("upgrade failed " + OneLine(path) + ": " + ec.message());
      co_return nullptr;
    }
    ++counts.completed;
    co_return conn;
  }

  template <class Stream>
  awaitable<void> Admission(Stream stream, http::request<http::string_body> req, std::string path) {
    // A registration header wins over a key header when both are present. Both ways lead to a key
    // that the registry knows, which the code after the upgrade relies on.
    std::string key;
    bool registering = false;
    if (auto it = req.find("Nimbrel-NoAuth-Regist"); it != req.end()) {
      auto registration = DecodeRegistration(it->value());
      if (!registration) {
        const std::string reason = "bad registration: " + registration.error().message();
        co_await Refuse(stream, req, path, http::status::bad_request, reason);
        co_return;
      }
      const std::string summary = Summary(*registration);
      // The key is issued before the upgrade because the response has to carry it. If the upgrade
      // then fails, the registration remains, pending and without a connection.
      auto issued = registry_.Register(summary);
      if (!issued) {
        const std::string reason = issued.error().message();
        co_await Refuse(stream, req, path, http::status::internal_server_error, reason);
        co_return;
      }
      key = *issued;
      registering = true;
      ++counts_.registrations;
      Emit("registered " + key + " " + summary);
      // Missing fields cause a warning and not a refusal; the agent is admitted to the pending
      // state all the same.
      if (!registration->missing.empty()) {
        std::string list;
        for (const auto& m : registration->missing) list += (list.empty() ? "" : ",") + m;
        Emit("warning " + key + " registration lacks " + list);
      }
    } else if (auto it = req.find("Nimbrel-NoAuth-ID"); it != req.end()) {
      key = std::string(it->value());
      if (registry_.Find(key) == nullptr) {
        const std::string reason = "unknown key " + OneLine(key);
        co_await Refuse(stream, req, path, http::status::unauthorized, reason);
        co_return;
      }
    } else {
      const std::string reason = "neither Nimbrel-NoAuth-Regist nor Nimbrel-NoAuth-ID";
      co_await Refuse(stream, req, path, http::status::bad_request, reason);
      co_return;
    }

    std::string set_key;
    if (registering && !options_.no_key_header) set_key = key;
    auto conn = co_await Upgrade(std::move(stream), req, path, std::move(set_key));
    req = {};  // nor its request

    if (!conn) co_return;
    // Counted after the upgrade, unlike registrations, which count as soon as a key is issued.
    if (!registering) ++counts_.reconnections;
    Emit((registering ? "admission opened " : "reconnected ") + key);
    conn->Start("admission " + key, "notify " + key, "admission closed " + key);
    // Has to precede the decisions below, as Decide reaches connections through this table. A key
    // may have several connections open at once, and each gets the verdict.
    admissions_[key].insert(conn);

    // Queued ahead of any verdict, so the agent must get past all of these to find the real one.
    for (unsigned i = 0; i < options_.flood_unknown; ++i) conn->Send(UnknownNotification(i));
    // Looked up anew because the upgrade suspended this coroutine and an operator may have decided
    // meanwhile. It cannot be null: the key was found or issued above, and Registry offers no
    // removal.
    const Entry* entry = registry_.Find(key);
    if (entry->decision != Decision::kPending) {
      Deliver(*entry, *conn);  // a decided probe hears its verdict again on every start
    } else if (!registering && options_.accept_known) {
      // Goes before the timed decision, so a returning pending key is accepted at once even when
      // deny_after is set.
      Decide(key, true);
    } else if (options_.accept_after || options_.deny_after) {
      // If both delays are set, accept_after wins. The timer runs in a coroutine of its own so
      // that reading can start immediately, and each new connection of a pending key starts its
      // own timer.
      const bool accept = options_.accept_after.has_value();
      Spawn(AutoDecide(key, conn, accept ? *options_.accept_after : *options_.deny_after, accept));
    }

    const beast::error_code why = co_await conn->ReadUntilGone();
    // Mirrors the insert above; removing the empty set keeps the table to keys that have a
    // connection.
    admissions_[key].erase(conn);
    if (admissions_[key].empty()) admissions_.erase(key);
    Emit("admission disconnected " + key + " (" + why.message() + ")");
  }

  awaitable<void> AutoDecide(std::string key, std::shared_ptr<Connection> conn, double after,
                             bool accept) {
    // The shared pointer keeps the connection object alive until the timer fires, even if the peer
    // leaves earlier, so asking it Gone() afterwards is valid.
    asio::steady_timer timer(io_, Seconds(after));
    co_await timer.async_wait(kNoThrow);
    const Entry* entry = registry_.Find(key);
    // A connection that went away, or an operator who decided first, leaves nothing to do.
    if (conn->Gone() || entry == nullptr || entry->decision != Decision::kPending) co_return;
    Decide(key, accept);
  }

  void Decide(const std::string& key, bool accept) {
    if (accept) {
      // The registry changes first and the agents hear of it second; if recording the decision
      // fails, nothing is sent.
      auto id = registry_.Accept(key);
      if (!id) {
        Emit("error: " + id.error().message());
        return;
      }
      Emit("accepted " + key + " " + *id);
    } else {
      if (auto s = registry_.Deny(key); !s) {
        Emit("error: " + s.error().message());
        return;
      }
      Emit("denied " + key);
    }
    auto it = admissions_.find(key);
    // Without an open admission connection the decision just stays in the registry, and Admission
    // delivers it when the agent comes back.
    if (it == admissions_.end()) return;
    for (const auto& conn : it->second) Deliver(*registry_.Find(key), *conn);
  }

  void Deliver(const Entry& entry, Connection& conn) {
    // Must not be given a pending entry: whatever is not denied goes out as an acceptance.
    // Admission checks this, and Decide calls it after a decision has been recorded.
    if (entry.decision == Decision::kDenied) {
      conn.Send(Notification(kDenyMethod, {}));
      return;
    }
    std::vector<std::string> params;
    // The identifier comes first and the extra params follow: ID with the extras a and b gives
    // ["ID","a","b"]. accept_without_id drops the extras too, so the notification has no "params"
    // at all.
    if (!options_.accept_without_id) {
      params.push_back(entry.probe_id);
      params.insert(params.end(), options_.accept_params.begin(), options_.accept_params.end());
    }
    conn.Send(Notification(kAcceptMethod, params));
  }

  template <class Stream>
  awaitable<void> ProbeLink(Stream stream, http::request<http::string_body> req, std::string path,
                            std::string kind) {
    auto it = req.find("Nimbrel-Probe-Key");
    const std::string id = it == req.end() ? "" : std::string(it->value());
    // Checked once, when the link is opened. A later denial is sent on the admission connections
    // and does not close links that are already up.
    if (!registry_.IsAcceptedProbe(id)) {
      const std::string reason = "unknown probe key " + OneLine(id);
      co_await Refuse(stream, req, path, http::status::unauthorized, reason);
      co_return;
    }
    std::string no_key;
    auto conn = co_await Upgrade(std::move(stream), req, path, std::move(no_key));
    req = {};  // an open connection keeps nothing of its request
    if (!conn) co_return;
    Emit(kind + " connected " + id);
    conn->Start(kind + " " + id, "notify " + kind + " " + id, kind + " closed " + id);
    // Applies to probe links; metrics links stay open until the peer or the server ends them.
    if (kind == "probe" && options_.close_probe_after)
      Spawn(CloseLater(conn, *options_.close_probe_after));
    const beast::error_code why = co_await conn->ReadUntilGone();
    Emit(kind + " disconnected " + id + " (" + why.message() + ")");
  }

  awaitable<void> CloseLater(std::shared_ptr<Connection> conn, double after) {
    asio::steady_timer timer(io_, Seconds(after));
    co_await timer.async_wait(kNoThrow);
    if (!conn->Gone()) conn->Close();
  }

  asio::io_context& io_;
  const Options& options_;
  Registry& registry_;
  // Null when the server speaks plain WebSocket.
  ssl::context* tls_;
  // Open admission connections by temporary key.
  std::map<std::string, std::set<std::shared_ptr<Connection>>> admissions_;
  HandshakeBudget budget_;
  Counts counts_;
};

// Operator commands come from standard input on a thread of their own and are
// carried out on the server's thread. The pipe wakes the reader at the end.
class CommandReader {
 public:
  CommandReader(asio::io_context& io, Server& server) {
    // Without a pipe both ends stay -1 and the reader polls standard input alone. The pipe has to
    // exist before the thread starts, because Loop reads wake_ without a lock.
    if (::pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this, &io, &server] { Loop(io, server); });
  }
  ~CommandReader() {
    if (wake_[1] >= 0) {
      const char byte = 0;
      [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
    }
    // Joining comes before closing, so the reader does not poll a descriptor that is already
    // closed or reused.
    thread_.join();
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }

 private:
  void Loop(asio::io_context& io, Server& server) {
    std::string pending;
    char buf[4096];
    for (;;) {
      pollfd fds[2] = {{0, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, wake_[0] >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Both revents start at zero, so testing the second is valid even when poll was given just
      // one entry. A byte in the pipe means shutdown; POLLNVAL means standard input is not open.
      if (fds[1].revents != 0 || (fds[0].revents & POLLNVAL) != 0) return;
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // end of input: the server keeps running without an operator
      pending.append(buf, static_cast<size_t>(n));
      // A read may end anywhere in a line: "li" followed by "st\nqu" yields the command "list" and
      // keeps "qu" for the next read. Text without a line feed at the end of input is not carried
      // out.
      for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        // Posting moves the command to the server's thread, which is what lets Server do without
        // locks.
        asio::post(io, [&server, line = std::move(line)] { server.Command(line); });
      }
    }
  }

  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace

int Run(const Options& options) {
  g_timestamps = options.timestamps;
  // Thousands of agents hold three connections each: as many descriptors as
  // the hard limit allows.
  if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    // Raising the soft limit up to the hard one needs no privilege. If it fails, the server runs
    // on with the old limit.
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  asio::io_context io(1);

  std::unique_ptr<ssl::context> tls;
  if (options.cert_file) {
    tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    boost::system::error_code ec;
    tls->use_certificate_chain_file(*options.cert_file, ec);
    // key_file is dereferenced unchecked, so options with a cert_file must also have a key_file.
    if (!ec) tls->use_private_key_file(*options.key_file, ssl::context::pem, ec);
    if (ec) {
      std::fprintf(stderr, "central-sim: cannot load certificate or key: %s\n",
                   ec.message().c_str());
      return 2;
    }
  }

  Registry registry(options.state_file);
  // Loaded before the socket listens, so no returning agent is turned away as unknown because its
  // key was not read yet.
  if (auto loaded = registry.Load(); !loaded) {
    std::fprintf(stderr, "central-sim: %s\n", loaded.error().message().c_str());
    return 2;
  }

  boost::system::error_code ec;
  // Takes numeric addresses only; a host name such as "localhost" ends in the error below.
  const asio::ip::address address = asio::ip::make_address(options.host, ec);
  if (ec) {
    std::fprintf(stderr, "central-sim: bad listen address %s: %s\n", options.host.c_str(),
                 ec.message().c_str());
    return 2;
  }
  tcp::acceptor acceptor(io);
  const tcp::endpoint wanted(address, options.port);
  acceptor.open(wanted.protocol(), ec);
  // Lets a restarted server bind its port while old connections still linger in TIME_WAIT. Each
  // step runs only if the one before succeeded, so ec holds the first error.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(wanted, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "central-sim: cannot listen on %s:%u: %s\n", options.host.c_str(),
                 options.port, ec.message().c_str());
    return 2;
  }
  // Port 0 lets the system choose, so the address is read back and the line below shows the real
  // port. By then the socket is listening, and a client that acts on the line can connect.
  const tcp::endpoint bound = acceptor.local_endpoint();
  const std::string host = bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                                   : bound.address().to_string();
  Emit(std::string(tls ? "listening wss://" : "listening ws://") + host + ":" +
       std::to_string(bound.port()));

  Server server(io, options, registry, tls.get());
  asio::co_spawn(io, server.AcceptLoop(acceptor), asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&server](const boost::system::error_code& error, int) {
    if (!error) server.Stop();
  });
  {
    // The inner scope joins the reader once io.run() has returned and while the server and
    // io_context it refers to still exist.
    CommandReader commands(io, server);
    io.run();
  }
  return 0;
}

}  // namespace central_sim
