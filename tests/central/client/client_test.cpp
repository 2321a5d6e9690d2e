// The RPC client against a scripted WebSocket server: dials, numbered calls,
// errors, notifications, close frames, dropped links, concurrent writers and TLS.
#include "central/client/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <string_view>
#include <thread>

#include "central/client/protocol/header.h"
#include "central/client/result.h"
#include "central/client/websocket/frame.h"
#include "shared/logging/capture.h"
#include "ws_test_server.h"

namespace central::client {
namespace {

using namespace std::chrono_literals;
using shared::logging::Capture;
using testsupport::HandshakeReply;
using testsupport::HandshakeRequest;
using testsupport::TestConn;
using testsupport::WsTestServer;

// Waits until `pred` holds or a few seconds pass.
bool Eventually(const std::function<bool()>& pred) {
  // 500 rounds of 10 ms give about five seconds. A condition that already holds costs no sleep at
  // all.
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look after the last sleep, so a condition that became true during it still counts.
  return pred();
}

// Builds a server's answer line. `member` is raw JSON such as "result":1; when it is empty the
// comma goes too, so Response(1, "") carries just the protocol and the id.
std::string Response(uint64_t id, std::string_view member) {
  return "{\"protocol\":\"RPC/1.0\",\"id\":" + std::to_string(id) + (member.empty() ? "" : ",") +
         std::string(member) + "}\n";
}

// Members are destroyed in reverse order, so the client, with its reader, goes before the server
// it is linked to.
struct Linked {
  std::unique_ptr<WsTestServer> server;
  std::unique_ptr<Client> client;
  std::shared_ptr<TestConn> conn;
  HandshakeResponse response;
};

// Starts a server, dials it and takes the server's end of the connection. `before_dial` is the
// place to register callbacks that must not miss anything, since it runs before a reader can
// exist. Whatever those callbacks capture by reference has to be declared before the returned
// Linked, so that it outlives the client.
Linked Link(testsupport::ServerOptions options = {}, const Header& header = {},
            int write_buf = 4096, std::function<void(Client&)> before_dial = nullptr,
            std::string_view path = "/") {
  Linked l;
  l.server = std::make_unique<WsTestServer>(std::move(options));
  l.client = NewClient();
  if (before_dial) before_dial(*l.client);
  auto r = DialUrl(*l.client, l.server->Url(path), {.header = header, .writeBufSize = write_buf});
  // EXPECT and not ASSERT, because ASSERT can be used only in functions returning void. After a
  // failed dial the helper still goes on to Accept.
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (r) l.response = *r;
  l.conn = l.server->Accept();
  EXPECT_NE(l.conn, nullptr);
  return l;
}

TEST(ClientTest, DialSendsHeadersAndReturnsTheAnswer) {
  testsupport::ServerOptions opts;
  opts.reply = [](const HandshakeRequest&) {
    HandshakeReply r;
    r.headers = {{"Nimbrel-Set-NoAuth-ID", "temp-123"}};
    return r;
  };
  auto l = Link(std::move(opts),
                {{"Nimbrel-NoAuth-Regist", {"payload", "second"}}, {"Host", {"central.test"}}},
                4096, nullptr, "/auth?x=1");
  EXPECT_EQ(l.response.status, "101 Switching Protocols");
  EXPECT_EQ(l.response.status_code, 101);
  EXPECT_EQ(l.response.Get("Nimbrel-Set-NoAuth-ID"), "temp-123");
  const auto& req = l.conn->request();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/auth?x=1");
  // The Host given in the headers replaces the address that was dialled.
  EXPECT_EQ(req.Get("Host"), "central.test");
  EXPECT_EQ(req.Get("Upgrade"), "websocket");
  EXPECT_EQ(req.Get("Sec-WebSocket-Version"), "13");
  EXPECT_EQ(req.Get("User-Agent"), "");
  std::vector<std::string> regist;
  // Walks the raw header list, so that both values, their order and the exact spelling of the name
  // are checked.
  for (const auto& [k, v] : req.headers) {
    if (k == "Nimbrel-NoAuth-Regist") regist.push_back(v);  // spelled as given
  }
  EXPECT_EQ(regist, (std::vector<std::string>{"payload", "second"}));
}

TEST(ClientTest, DialFailures) {
  // Each reply breaks the handshake at a different point: the status, the accept key, a header
  // left out, a first line that is not HTTP, and an answer cut off within its status line.
  struct Case {
    std::string name;
    HandshakeReply reply;
    std::string want;
  } cases[] = {
      {"status", HandshakeReply{403}, "websocket: bad handshake"},
      {"accept", HandshakeReply{101, {}, false}, "websocket: bad handshake"},
      {"upgrade",
       HandshakeReply{
           101, {}, true, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n\r\n"},
       "websocket: bad handshake"},
      {"not http", HandshakeReply{101, {}, true, "SSH-2.0-nothing\r\n\r\n"},
       "websocket: malformed HTTP response"},
      {"eof", HandshakeReply{101, {}, true, "HTTP/1.1 101 Swi"}, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    testsupport::ServerOptions opts;
    opts.reply = [&](const HandshakeRequest&) { return c.reply; };
    WsTestServer server(opts);
    std::thread dropper;
    // The cut-off answer would leave the client waiting for the rest, so the server's end has to
    // be dropped while DialUrl blocks. That takes a second thread, and the 50 ms let the partial
    // answer arrive first.
    if (c.name == "eof") {
      dropper = std::thread([&] {
        auto conn = server.Accept();
        std::this_thread::sleep_for(50ms);
        conn->Drop();
      });
    }
    auto client = NewClient();
    auto r = DialUrl(*client, server.Url(), {});
    // Joined before the assertions: an ASSERT that returns while the thread is still joinable
    // would end the process in std::thread's destructor.
    if (dropper.joinable()) dropper.join();
    ASSERT_FALSE(r) << c.name;
    // rfind with position 0 is a prefix test, so an error may carry more detail after the expected
    // words.
    EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << c.name << ": " << r.error().message();
    // Still unconnected: nothing to write on.
    EXPECT_EQ(client->Notify("S.m", {}).error().message(), "connection is not established");
  }
  // These dials are turned down for their URL or headers, as the texts show, and not because of a
  // refused connection to port 1.
  auto client = NewClient();
  EXPECT_EQ(DialUrl(*client, "http://127.0.0.1:1/", {}).error().message(),
            "malformed ws or wss URL");
  EXPECT_EQ(DialUrl(*client, "ws://u@127.0.0.1:1/", {}).error().message(),
            "malformed ws or wss URL");
  EXPECT_EQ(DialUrl(*client, "ws://127.0.0.1:1/", {.header = {{"Sec-Websocket-Key", {"k"}}}})
                .error()
                .message(),
            "websocket: duplicate header not allowed: Sec-Websocket-Key");
  EXPECT_EQ(client->Call("S.m", {}, nullptr).error().message(), "connection is not established");
  // A client that never connected can still be shut down once; the second attempt reports
  // ErrShutdown, as it does for a connected one.
  EXPECT_TRUE(client->Shutdown(commons::Context::Background()));
  EXPECT_TRUE(client->Shutdown(commons::Context::Background()).error().Is(ErrShutdown()));
}

TEST(ClientTest, CallsAreNumberedFromOneAndMatched) {
  auto l = Link();
  RawResult first;
  // Call blocks until its answer arrives, so it runs on another thread while this one plays the
  // server. Most tests below use the same pattern.
  auto call1 = std::async(std::launch::async, [&] {
    return l.client->Call("Service.method", {"first", "second"}, &first);
  });
  auto msg = l.conn->NextMessage();
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg,
            "{\"protocol\":\"RPC/"
            "1.0\",\"method\":\"Service.method\",\"params\":[\"first\",\"second\"],\"id\":1}\n");
  l.conn->SendText(Response(1, "\"result\":{\"count\":2}"));
  ASSERT_TRUE(call1.get());
  EXPECT_EQ(first.text(), "{\"count\":2}");

  TextResult second;
  auto call2 = std::async(std::launch::async, [&] { return l.client->Call("S.m", {}, &second); });
  msg = l.conn->NextMessage();
  ASSERT_TRUE(msg);
  // An empty parameter list leaves out "params" altogether, and the id moves on to 2.
  EXPECT_EQ(*msg, "{\"protocol\":\"RPC/1.0\",\"method\":\"S.m\",\"id\":2}\n");
  // A response nobody waits for is dropped and reading goes on.
  Capture capture;
  l.conn->SendText(Response(99, "\"result\":1"));
  l.conn->SendText(Response(2, "\"result\":\"done\""));
  ASSERT_TRUE(call2.get());
  EXPECT_EQ(second.value(), "done");
  // Dropping the answer with id 99 must not be logged as an error.
  for (const auto& e : capture.Entries()) EXPECT_NE(e.level, "error") << e.message;

  // Every frame the client wrote was a masked, final text frame.
  for (const auto& f : l.conn->Frames()) {
    EXPECT_TRUE(f.masked);
    EXPECT_TRUE(f.fin);
    EXPECT_EQ(f.opcode, 1);
  }
}

TEST(ClientTest, EveryFrameHasAFreshMask) {
  // 150 keys form 11175 pairs, so with random 32-bit keys a chance repeat happens about once in
  // 384,000 runs. Any repeat seen here points at the mask supply, for instance a batch used twice.
  auto l = Link();
  // More frames than one batch of random masks holds.
  constexpr int kFrames = 150;
  for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(l.client->Notify("S.m", {std::to_string(i)}));
  for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(l.conn->NextMessage());
  std::set<uint32_t> keys;
  for (const auto& f : l.conn->Frames()) {
    EXPECT_TRUE(f.masked);
    keys.insert(f.mask_key);
  }
  EXPECT_EQ(keys.size(), static_cast<size_t>(kFrames));
}

TEST(ClientTest, ErrorMembers) {
  auto l = Link();
  // The rows fix how an error reads: code -32603 with a message gives the message alone, even an
  // empty one; another code is put in front of its message; without a message the code stands
  // alone.
  struct Case {
    std::string error;
    std::string want;
  } cases[] = {
      {R"({"code":-32603,"message":"internal failure","data":null})", "internal failure"},
      {R"({"code":-32603,"message":""})", ""},
      {R"({"code":-32000,"message":"other"})", "server error -32000: other"},
      {R"({"code":-32603})", "server error -32603"},
  };
  for (const auto& c : cases) {
    auto call = std::async(std::launch::async, [&] { return l.client->Call("S.m", {}, nullptr); });
    auto msg = l.conn->NextMessage();
    ASSERT_TRUE(msg);
    protocol::Notification n;
    // Takes the id from the request text: five characters past the start of "id": the number
    // begins, and stoull stops at the closing brace.
    const uint64_t id = std::stoull(msg->substr(msg->find("\"id\":") + 5));
    // A result beside an error is not decoded (no target would fail it).
    l.conn->SendText(Response(id, "\"result\":{},\"error\":" + c.error));
    auto st = call.get();
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_TRUE(IsServerError(st.error()));
  }
  // Neither result nor error: the call succeeds and the reader goes on.
  auto call = std::async(std::launch::async, [&] { return l.client->Call("S.m", {}, nullptr); });
  ASSERT_TRUE(l.conn->NextMessage());
  // The four cases above used ids 1 to 4, so this call is number 5. A null result counts as none,
  // which is why it passes without a target.
  l.conn->SendText(Response(5, "\"result\":null"));
  EXPECT_TRUE(call.get());
}

TEST(ClientTest, UndecodableResultEndsTheReader) {
  Capture capture;
  auto l = Link();
  TextResult a, b;
  auto call1 = std::async(std::launch::async, [&] { return l.client->Call("S.a", {}, &a); });
  ASSERT_TRUE(l.conn->NextMessage());
  auto call2 = std::async(std::launch::async, [&] { return l.client->Call("S.b", {}, &b); });
  ASSERT_TRUE(l.conn->NextMessage());
  l.conn->SendText(Response(1, "\"result\":{\"count\":2}"));
  // The call whose result could not be read gets the error with "reading body" in front; the other
  // pending call gets the bare error that ended the reader.
  auto st1 = call1.get();
  ASSERT_FALSE(st1);
  EXPECT_EQ(st1.error().message(), "reading body cannot read object into a text");
  auto st2 = call2.get();
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().message(), "cannot read object into a text");
  EXPECT_TRUE(capture.Has("error", "Client: Response error[cannot read object into a text]"));
  // The reader logs its end after it has completed the pending calls.
  EXPECT_TRUE(Eventually([&] {
    return capture.Has("debug", "Client: client protocol error:cannot read object into a text");
  }));

  // Counted before the next Call to show that a call made after the reader's end fails without
  // writing a frame.
  const size_t frames = l.conn->Frames().size();
  auto st3 = l.client->Call("S.c", {}, &a);
  ASSERT_FALSE(st3);
  EXPECT_TRUE(st3.error().Is(ErrShutdown()));
  EXPECT_EQ(st3.error().message(), "connection is shut down");
  EXPECT_FALSE(l.conn->NextFrame(100ms));
  EXPECT_EQ(l.conn->Frames().size(), frames);

  // The reader ended on its own; the connection is still open for Notify.
  ASSERT_TRUE(l.client->Notify("S.after", {"x"}));
  auto msg = l.conn->NextMessage();
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, "{\"protocol\":\"RPC/1.0\",\"method\":\"S.after\",\"params\":[\"x\"]}\n");
}

TEST(ClientTest, NoTargetForAResult) {
  auto l = Link();
  auto call = std::async(std::launch::async, [&] { return l.client->Call("S.m", {}, nullptr); });
  ASSERT_TRUE(l.conn->NextMessage());
  // Any result other than null needs somewhere to go. With a null target the call fails instead of
  // dropping the value.
  l.conn->SendText(Response(1, "\"result\":[1]"));
  EXPECT_EQ(call.get().error().message(), "reading body no target for the result");
}

// 1005 is the code WebSocket reserves for a close frame without a status; it is reported locally
// and not sent. 4001 lies in the application range, so the error has no name in brackets, and with
// an empty text there is no trailing colon.
TEST(ClientTest, CloseFrames) {
  struct Case {
    std::string name;
    std::function<void(TestConn&)> send;
    int code;
    std::string text;
    std::string error;
  } cases[] = {
      {"with payload", [](TestConn& c) { c.SendClose(1000, "bye"); }, 1000, "bye",
       "websocket: close 1000 (normal): bye"},
      {"without payload", [](TestConn& c) { c.SendCloseEmpty(); }, 1005, "",
       "websocket: close 1005 (no status)"},
      {"application code", [](TestConn& c) { c.SendClose(4001, ""); }, 4001, "",
       "websocket: close 4001"},
  };
  for (const auto& c : cases) {
    Capture capture;
    std::mutex mu;
    std::vector<std::string> seen;
    auto l = Link({}, {}, 4096, [&](Client& client) {
      for (std::string tag : {"first", "second"}) {
        // `tag` is copied because the loop variable is gone when the callback runs; mu and seen
        // are captured by reference and live longer than the client.
        client.OnClose([&, tag](int code, const std::string& text) {
          std::lock_guard lock(mu);
          seen.push_back(tag + ":" + std::to_string(code) + ":" + text);
        });
      }
    });
    auto call = std::async(std::launch::async, [&] { return l.client->Call("S.m", {}, nullptr); });
    ASSERT_TRUE(l.conn->NextMessage());
    c.send(*l.conn);
    auto st = call.get();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error);
    {
      // No waiting here: by the time the pending call returns, both close callbacks must have run,
      // in the order they were registered. For the first case the entries are "first:1000:bye" and
      // "second:1000:bye".
      std::lock_guard lock(mu);
      const std::string tail = ":" + std::to_string(c.code) + ":" + c.text;
      EXPECT_EQ(seen, (std::vector<std::string>{"first" + tail, "second" + tail})) << c.name;
    }
    EXPECT_TRUE(capture.Has("error", "Client: Reader error[" + c.error + "]"));
    // The reader's last debug line comes after the pending calls are completed, so this one has to
    // be waited for.
    EXPECT_TRUE(Eventually(
        [&] { return capture.Has("debug", "Client: client protocol error:" + c.error); }));
    // Nothing is written back, and the connection stays open.
    EXPECT_FALSE(l.conn->NextFrame(200ms)) << c.name;
    EXPECT_FALSE(l.conn->WaitPeerClosed(10ms));
  }
}

TEST(ClientTest, CloseWithoutCallbacksOnlyEndsTheReader) {
  Capture capture;
  auto l = Link();
  // With no call pending and no callback registered, the log is where the end can be seen; a later
  // Call then reports ErrShutdown.
  l.conn->SendClose(1001, "going");
  EXPECT_TRUE(Eventually([&] {
    return capture.Has("debug",
                       "Client: client protocol error:websocket: close 1001 (going away): going");
  }));
  EXPECT_TRUE(l.client->Call("S.m", {}, nullptr).error().Is(ErrShutdown()));
}

TEST(ClientTest, DropWithoutCloseFrame) {
  Capture capture;
  std::atomic<int> closes{0};
  auto l =
      Link({}, {}, 4096, [&](Client& c) { c.OnClose([&](int, const std::string&) { ++closes; }); });
  auto call = std::async(std::launch::async, [&] { return l.client->Call("S.m", {}, nullptr); });
  ASSERT_TRUE(l.conn->NextMessage());
  l.conn->Drop();
  // 1006 is WebSocket's local code for a link lost without a close frame. As no such frame
  // arrived, the OnClose callback must stay silent, which the count at the end checks.
  const std::string want = "websocket: close 1006 (abnormal closure): unexpected EOF";
  auto st = call.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), want);
  EXPECT_TRUE(capture.Has("error", "Client: Reader error[" + want + "]"));
  EXPECT_TRUE(
      Eventually([&] { return capture.Has("debug", "Client: client protocol error:" + want); }));
  EXPECT_EQ(closes.load(), 0);
}

// The owner learns of every way the reader ends on its own, once per
// callback, with the error the pending call got.
TEST(ClientTest, EndCallbacksRunWhenTheReaderEndsOnItsOwn) {
  // An empty `error` means the text is not fixed in the table; the callbacks are then compared
  // with whatever the pending call received.
  struct Case {
    std::string name;
    std::function<void(TestConn&)> end;
    std::string error;
  } cases[] = {
      {"close frame", [](TestConn& c) { c.SendClose(1001, "restart"); },
       "websocket: close 1001 (going away): restart"},
      {"drop", [](TestConn& c) { c.Drop(); },
       "websocket: close 1006 (abnormal closure): unexpected EOF"},
      {"undecodable message", [](TestConn& c) { c.SendText("not json\n"); }, ""},
  };
  for (const auto& c : cases) {
    std::mutex mu;
    std::vector<std::string> seen;
    std::promise<void> ended;
    auto l = Link({}, {}, 4096, [&](Client& client) {
      for (std::string tag : {"first", "second"}) {
        client.OnEnd([&, tag](const commons::Error& err) {
          std::lock_guard lock(mu);
          seen.push_back(tag + ":" + err.message());
          // The promise is fulfilled by the second callback, so the wait below covers both. A
          // third run would make the list differ from the two expected entries if it came before
          // the comparison.
          if (seen.size() == 2) ended.set_value();
        });
      }
    });
    auto call = std::async(std::launch::async, [&] { return l.client->Call("S.m", {}, nullptr); });
    ASSERT_TRUE(l.conn->NextMessage());
    c.end(*l.conn);
    ASSERT_EQ(ended.get_future().wait_for(5s), std::future_status::ready) << c.name;
    const auto st = call.get();
    ASSERT_FALSE(st);
    const std::string error = c.error.empty() ? st.error().message() : c.error;
    EXPECT_EQ(st.error().message(), error) << c.name;
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"first:" + error, "second:" + error})) << c.name;
  }
}

// An owner that closes the connection itself hears nothing back; one that
// destroys the client gets no reader line either.
TEST(ClientTest, EndCallbacksAndReaderLinesStayQuietWhenTheOwnerEnds) {
  std::atomic<int> ends{0};
  const auto count_ends = [&](Client& c) { c.OnEnd([&](const commons::Error&) { ++ends; }); };
  {
    Capture capture;
    auto l = Link({}, {}, 4096, count_ends);
    // The client object stays alive here, so its reader wakes, logs the failed read and ends, but
    // calls no OnEnd callback.
    ASSERT_TRUE(l.client->Shutdown(commons::Context::Background()));
    EXPECT_TRUE(l.conn->WaitPeerClosed());
    EXPECT_TRUE(
        Eventually([&] { return capture.HasContaining("error", "Client: Reader error["); }));
  }
  {
    Capture capture;
    auto l = Link({}, {}, 4096, count_ends);
    l.client.reset();  // closes and waits for the reader
    EXPECT_TRUE(l.conn->WaitPeerClosed());
    // No waiting is needed: reset() returns only when the reader is done, so any line it wrote
    // would already be captured.
    EXPECT_TRUE(capture.Entries().empty());
  }
  // Leaves time for a late callback to show up before the counter is read.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ends.load(), 0);
}

TEST(ClientTest, ShutdownWithACallPending) {
  Capture capture;
  auto l = Link();
  auto call = std::async(std::launch::async, [&] { return l.client->Call("S.m", {}, nullptr); });
  ASSERT_TRUE(l.conn->NextMessage());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(l.client->Shutdown(commons::Context::Background()));
  auto st = call.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // the blocked read woke at once
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "use of closed network connection");
  // The call that was pending sees the closed socket, while calls made afterwards see ErrShutdown.
  // Notify does not go by the shutdown state and reports the closed connection in both situations.
  EXPECT_FALSE(st.error().Is(ErrShutdown()));
  auto again = l.client->Shutdown(commons::Context::Background());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrShutdown()));
  EXPECT_TRUE(l.client->Call("S.m", {}, nullptr).error().Is(ErrShutdown()));
  EXPECT_EQ(l.client->Notify("S.m", {}).error().message(), "use of closed network connection");
  // The server saw the connection end without a close frame.
  EXPECT_TRUE(l.conn->WaitPeerClosed());
  // Opcode 8 is a close frame; Shutdown just ends the connection and sends none.
  for (const auto& f : l.conn->Frames()) EXPECT_NE(f.opcode, 8);
  EXPECT_TRUE(Eventually([&] {
    return capture.Has("error", "Client: Reader error[use of closed network connection]");
  }));
  // The debug line must stay absent. The error line has been seen by now, and the pause gives a
  // debug line the chance to follow it.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(capture.HasContaining("debug", "Client: client protocol error"));
}

TEST(ClientTest, MessagesOfEverySizeInOneStream) {
  // Bursts of small messages fill the reader's buffer, large payloads are
  // read past it: all arrive whole and in order, whatever the pieces.
  std::vector<std::string> sent;
  // Each of the eight sizes follows 300 small messages, 2408 in all. Sent as a single frame, a
  // message of 65536 bytes or more needs the protocol's 64-bit length field.
  for (size_t size : {0, 1, 4000, 5000, 65536, 70000, 300000, 2000000}) {
    for (int i = 0; i < 300; ++i) sent.push_back("small " + std::to_string(sent.size()));
    std::string text(size, 'a');
    // A pattern that repeats every 26 letters, so pieces lost, swapped or shifted rarely still
    // match. For size 4000 the text starts with 'w' (4000 % 26 = 22) and goes on with 'd' (4007 %
    // 26 = 3).
    for (size_t k = 0; k < size; ++k) text[k] = static_cast<char>('a' + (k * 7 + size) % 26);
    sent.push_back(std::move(text));
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  auto l = Link({}, {}, 4096, [&](Client& c) {
    c.OnNotify([&](const std::string&, std::vector<std::string> params) {
      std::lock_guard lock(mu);
      got.push_back(params.empty() ? "?" : params[0]);
      cv.notify_all();
    });
  });
  for (size_t i = 0; i < sent.size(); ++i) {
    const std::string message = R"({"method":"S.m","params":[")" + sent[i] + "\"]}";
    // The large texts sit at indices 300, 601, 902 and so on, in steps of 301. Those of 5000 and
    // 300000 characters fall on multiples of three, at 1203 and 2106, and go out in fragments; the
    // other large ones go as one frame.
    if (i % 3 == 0 && sent[i].size() > 1000) {
      l.conn->SendFragmented(1, message, 5);
    } else {
      l.conn->SendText(message);
    }
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return got.size() == sent.size(); }));
  for (size_t i = 0; i < sent.size(); ++i) {
    // Sizes are compared first so that a cut-off text fails with two numbers rather than with
    // megabytes of output.
    ASSERT_EQ(got[i].size(), sent[i].size()) << i;
    ASSERT_EQ(got[i], sent[i]) << i;
  }
}

TEST(ClientTest, Notifications) {
  Capture capture;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  auto l = Link();
  // No callback yet: dropped, and reading goes on.
  l.conn->SendText(R"({"protocol":"RPC/1.0","method":"S.dropped","params":["x"]})");
  // Used as a barrier: the reader takes messages in order, so once this call is answered the
  // notification before it has been handled. Otherwise the callback registered below might still
  // receive S.dropped.
  auto ping_back =
      std::async(std::launch::async, [&] { return l.client->Call("S.sync", {}, nullptr); });
  ASSERT_TRUE(l.conn->NextMessage());
  l.conn->SendText(Response(1, ""));
  ASSERT_TRUE(ping_back.get());

  l.client->OnNotify([&](const std::string& method, std::vector<std::string> params) {
    std::lock_guard lock(mu);
    got.emplace_back(method, std::move(params));
    cv.notify_all();
  });
  const std::string big(100000, 'b');
  l.conn->SendText(
      R"({"protocol":"RPC/1.0","method":"NoAuthProbeService.acceptNoAuthProbe","params":["probe-1","x"]})");
  l.conn->SendText(R"({"method":"NoAuthProbeService.denyNoauthProbe"})");
  // Keys are matched without regard to case, null parameters read as an empty list, and a binary
  // message is treated like a text one.
  l.conn->SendBinary(R"({"METHOD":"S.binary","Params":null})");
  l.conn->SendFragmented(1, R"({"method":"S.big","params":[")" + big + "\"]}", 7);
  l.conn->SendPing("are you there");
  std::unique_lock lock(mu);
  // Four notifications are expected, as the ping goes to no callback; its answer is checked as a
  // frame further down.
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return got.size() == 4; }));
  EXPECT_EQ(got[0].first, "NoAuthProbeService.acceptNoAuthProbe");
  EXPECT_EQ(got[0].second, (std::vector<std::string>{"probe-1", "x"}));
  EXPECT_EQ(got[1].first, "NoAuthProbeService.denyNoauthProbe");
  EXPECT_TRUE(got[1].second.empty());
  EXPECT_EQ(got[2].first, "S.binary");
  EXPECT_EQ(got[3].second, std::vector<std::string>{big});
  lock.unlock();
  EXPECT_TRUE(capture.Has("debug", "Client: messageType:2"));
  EXPECT_TRUE(capture.Has("debug", "Client: messageType:1"));
  // Opcode 10 is a pong. It has to carry the ping's payload back and be masked like every frame a
  // client sends.
  auto pong = l.conn->NextFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 10);
  EXPECT_EQ(pong->payload, "are you there");
  EXPECT_TRUE(pong->masked);
}

TEST(ClientTest, ANewCallbackTakesTheNextNotification) {
  // The reader keeps its copy of the callback between messages: a change
  // still holds for every notification read after OnNotify returns.
  auto l = Link();
  // Mirrors the client's own numbering, which starts at one. It stays in step because read_so_far
  // makes the only calls on this connection.
  uint64_t id = 0;
  // A call answered after the notifications sent before it: once it returns,
  // the reader has handed all of them on.
  const auto read_so_far = [&] {
    auto call =
        std::async(std::launch::async, [&] { return l.client->Call("S.sync", {}, nullptr); });
    ASSERT_TRUE(l.conn->NextMessage());
    l.conn->SendText(Response(++id, ""));
    ASSERT_TRUE(call.get());
  };
  std::atomic<int> first{0}, second{0};
  l.client->OnNotify([&](const std::string&, const std::vector<std::string>&) { ++first; });
  l.conn->SendText(R"({"protocol":"RPC/1.0","method":"S.a"})");
  read_so_far();
  l.client->OnNotify([&](const std::string&, const std::vector<std::string>&) { ++second; });
  l.conn->SendText(R"({"protocol":"RPC/1.0","method":"S.b"})");
  read_so_far();
  // A null callback removes the current one, so S.c reaches neither counter.
  l.client->OnNotify(nullptr);
  l.conn->SendText(R"({"protocol":"RPC/1.0","method":"S.c"})");
  read_so_far();
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(second.load(), 1);
}

TEST(ClientTest, CallbacksMayWriteOnTheirOwnClient) {
  Client* self = nullptr;
  std::promise<std::string> call_result;
  auto l = Link({}, {}, 4096, [&](Client& c) {
    self = &c;
    // Notifications are handed over on the reader's own thread. Notify just writes, so it works
    // from here, but Call would wait for an answer that this same thread has to read. It is
    // therefore refused with an error instead of blocking forever.
    c.OnNotify([&](const std::string& method, std::vector<std::string>) {
      auto st = self->Notify("S.echo", {method});
      auto call = self->Call("S.inner", {}, nullptr);
      call_result.set_value((st ? "notified" : st.error().message()) + std::string("/") +
                            (call ? "answered" : call.error().message()));
    });
  });
  // Sent after Link has returned, when self is already set.
  l.conn->SendText(R"({"method":"S.ping"})");
  auto msg = l.conn->NextMessage();
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, "{\"protocol\":\"RPC/1.0\",\"method\":\"S.echo\",\"params\":[\"S.ping\"]}\n");
  auto fut = call_result.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "notified/call from a callback of the same client would never be answered");
}

TEST(ClientTest, ConcurrentWritesStayWholeMessages) {
  // A small write buffer splits every message into many frames: frames of
  // two messages must never interleave.
  testsupport::ServerOptions opts;
  // Answers messages that carry an id and ignores the rest, so calls are completed and
  // notifications get no reply. ReadNotification accepts a call's text too, as both have a method
  // and parameters.
  opts.on_message = [](TestConn& conn, const std::string& payload) {
    protocol::Notification n;
    if (!protocol::ReadNotification(payload, n)) return;
    const auto at = payload.find("\"id\":");
    if (at != std::string::npos) conn.SendText(Response(std::stoull(payload.substr(at + 5)), ""));
  };
  // With 16 bytes per frame even the shortest of these messages takes several frames, which gives
  // the two writers many chances to collide.
  auto l = Link(std::move(opts), {}, 16);
  constexpr int kEach = 200;
  auto caller = std::async(std::launch::async, [&] {
    for (int i = 0; i < kEach; ++i) {
      if (!l.client->Call("S.call", {"call-" + std::to_string(i)}, nullptr)) return false;
    }
    return true;
  });
  auto notifier = std::async(std::launch::async, [&] {
    for (int i = 0; i < kEach; ++i) {
      if (!l.client->Notify("S.note", {"note-" + std::to_string(i)})) return false;
    }
    return true;
  });
  EXPECT_TRUE(caller.get());
  EXPECT_TRUE(notifier.get());
  // The parameters call-0 to call-199 and note-0 to note-199 are all different, so 400 entries in
  // the set mean that nothing was lost, doubled or mixed up.
  std::set<std::string> seen;
  for (int i = 0; i < 2 * kEach; ++i) {
    auto msg = l.conn->NextMessage();
    ASSERT_TRUE(msg);
    protocol::Notification n;
    ASSERT_TRUE(protocol::ReadNotification(*msg, n)) << *msg;
    ASSERT_EQ(n.Params.size(), 1u);
    seen.insert(n.Params[0]);
  }
  EXPECT_EQ(seen.size(), 2u * kEach);
  for (const auto& f : l.conn->Frames()) EXPECT_LE(f.payload.size(), 16u);
}

TEST(ClientTest, LongMessagesGoOutInFramesOfTheWriteBuffer) {
  auto l = Link({}, {}, 4096);
  const std::string param(10000, 'p');
  ASSERT_TRUE(l.client->Notify("S.long", {param}));
  std::vector<testsupport::Frame> frames;
  std::string whole;
  // Stops at the final frame, or when no further frame arrives in time.
  while (auto f = l.conn->NextFrame()) {
    frames.push_back(*f);
    whole += f->payload;
    if (f->fin) break;
  }
  // The text around the parameter takes 55 bytes, 10055 in all: two full frames of 4096 and a last
  // one of 1863. The buffer size bounds the payload, not counting the frame header. The first
  // frame has the text opcode 1, and the continuations have 0.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].opcode, 1);
  EXPECT_EQ(frames[1].opcode, 0);
  EXPECT_EQ(frames[2].opcode, 0);
  EXPECT_EQ(frames[0].payload.size(), 4096u);
  EXPECT_EQ(frames[1].payload.size(), 4096u);
  EXPECT_EQ(whole,
            "{\"protocol\":\"RPC/1.0\",\"method\":\"S.long\",\"params\":[\"" + param + "\"]}\n");
}

TEST(ClientTest, BadInputEndsTheReaderWithItsError) {
  // `log` tells the layer that rejected the input: "Decode error" for a complete message whose
  // JSON is wrong, "Reader error" for a violation of the framing rules or a lost link.
  struct Case {
    std::string name;
    std::function<void(TestConn&)> send;
    std::string log;
  } cases[] = {
      {"not json", [](TestConn& c) { c.SendText("hello"); },
       "Client: Decode error[invalid character 'h' looking for beginning of value (offset 0)]"},
      {"no shape", [](TestConn& c) { c.SendText(R"({"id":"1"})"); },
       "Client: Decode error[cannot read string into \"id\": expected an unsigned 64-bit integer "
       "(offset 6)]"},
      {"two objects", [](TestConn& c) { c.SendText(R"({"method":"a"}{"method":"b"})"); },
       "Client: Decode error[invalid character '{' after top-level value (offset 14)]"},
      {"empty", [](TestConn& c) { c.SendText(""); },
       "Client: Decode error[unexpected end of JSON input]"},
      {"rsv", [](TestConn& c) { c.SendFrame(true, 1, "{}", 4); },
       "Client: Reader error[websocket: RSV1 set]"},
      {"big ping", [](TestConn& c) { c.SendPing(std::string(126, 'p')); },
       "Client: Reader error[websocket: control frame length > 125]"},
      {"fragmented ping", [](TestConn& c) { c.SendFrame(false, 9, "p"); },
       "Client: Reader error[websocket: FIN not set on control frame]"},
      {"masked", [](TestConn& c) { c.SendRaw(std::string("\x81\x82\x00\x00\x00\x00{}", 8)); },
       "Client: Reader error[websocket: bad MASK]"},
      {"close code", [](TestConn& c) { c.SendClose(1006, ""); },
       "Client: Reader error[websocket: bad close code 1006]"},
      {"close text", [](TestConn& c) { c.SendClose(1000, "\xc3\x28"); },
       "Client: Reader error[websocket: invalid utf8 payload in close frame]"},
      {"15 MiB claimed, 2 bytes sent",
       [](TestConn& c) {
         // The length is passed to std::string because the bytes contain NULs, which would
         // otherwise cut the text short. This claimed size is accepted, so the reader waits for
         // the payload and fails only when the link drops.
         c.SendRaw(std::string("\x81\x7f\x00\x00\x00\x00\x00\xf0\x00\x00{}", 12));
         c.Drop();
       },
       "Client: Reader error[websocket: close 1006 (abnormal closure): unexpected EOF]"},
      {"1 GiB claimed",
       [](TestConn& c) {
         // No drop is needed here: the size claimed in the header alone exceeds the limit, so the
         // reader must fail without waiting for the payload.
         c.SendRaw(std::string("\x81\x7f\x00\x00\x00\x00\x40\x00\x00\x00{}", 12));
       },
       "Client: Reader error[websocket: read limit exceeded]"},
      {"interleaved",
       [](TestConn& c) {
         // After an unfinished frame the next data frame has to be a continuation with opcode 0; a
         // second opcode 1 would start a new message inside the first.
         c.SendFrame(false, 1, "{");
         c.SendFrame(true, 1, "}");
       },
       "Client: Reader error[websocket: message start before final message frame]"},
  };
  for (const auto& c : cases) {
    Capture capture;
    // Every case ends its reader for good, so each one needs a link of its own.
    auto l = Link();
    auto call = std::async(std::launch::async, [&] { return l.client->Call("S.m", {}, nullptr); });
    ASSERT_TRUE(l.conn->NextMessage());
    c.send(*l.conn);
    auto st = call.get();
    ASSERT_FALSE(st) << c.name;
    // The error line is written before the pending call is failed and can be checked at once; the
    // debug line follows later and needs the wait.
    EXPECT_TRUE(capture.Has("error", c.log)) << c.name << ": got " << st.error().message();
    EXPECT_TRUE(Eventually(
        [&] { return capture.HasContaining("debug", "Client: client protocol error:"); }));
  }
}

// A server that starts a message and never ends it: continuation frames of
// 1 MiB until the client stops reading (or 64 MiB have gone out).
TEST(ClientTest, EndlessMessageEndsTheReaderAtTheLimit) {
  Capture capture;
  auto l = Link();
  auto call = std::async(std::launch::async, [&] { return l.client->Call("S.m", {}, nullptr); });
  ASSERT_TRUE(l.conn->NextMessage());
  // Runs on its own thread since a send can block once the client has stopped reading. The
  // connection is captured by value, so the thread shares ownership of it.
  std::thread flood([conn = l.conn] {
    const std::string chunk(1 << 20, 'x');
    conn->SendFrame(false, 1, "[");
    for (int i = 0; i < 64; ++i) conn->SendFrame(false, 0, chunk);
  });
  auto st = call.get();
  ASSERT_FALSE(st);
  // Each frame is just 1 MiB, far less than the 15 MiB accepted in a single frame above, so the
  // limit has to count the message as it grows across its fragments.
  EXPECT_EQ(st.error().message(), "websocket: read limit exceeded");
  EXPECT_TRUE(capture.Has("error", "Client: Reader error[websocket: read limit exceeded]"));
  // The flood ends once the client's side is gone.
  l.client.reset();
  flood.join();
}

// An allocation failure on the reader task (here thrown by a callback)
// ends that reader, not the process.
TEST(ClientTest, AllocationFailureEndsOnlyTheReader) {
  Capture capture;
  auto l = Link({}, {}, 4096, [](Client& c) {
    // The exception leaves the callback on the reader's thread, where nothing in the test could
    // catch it. The reader has to turn it into ErrOutOfMemory for the pending call and end as
    // after any other error.
    c.OnNotify([](const std::string&, const std::vector<std::string>&) { throw std::bad_alloc(); });
  });
  auto call = std::async(std::launch::async, [&] { return l.client->Call("S.m", {}, nullptr); });
  ASSERT_TRUE(l.conn->NextMessage());
  l.conn->SendText(R"({"method":"S.n"})");
  auto st = call.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(commons::ErrOutOfMemory()));
  EXPECT_TRUE(capture.Has("error", "Client: Reader error[out of memory]"));
  EXPECT_TRUE(Eventually(
      [&] { return capture.Has("debug", "Client: client protocol error:out of memory"); }));
  EXPECT_TRUE(l.client->Call("S.m", {}, nullptr).error().Is(ErrShutdown()));
}

// A message just under the limit, whole or in fragments, still reads, and
// the reader goes on with the next one.
TEST(ClientTest, MessageUpToTheLimitReads) {
  // The JSON in front of the filler is 33 bytes long, so the message ends 31 bytes below
  // kMaxMessageSize. Spaces after the value are valid JSON and leave the content unchanged.
  const std::string filler(websocket::kMaxMessageSize - 64, ' ');
  for (size_t pieces : {size_t{1}, size_t{300}}) {
    std::promise<std::vector<std::string>> got;
    auto l = Link({}, {}, 4096, [&](Client& c) {
      c.OnNotify([&](const std::string& method, const std::vector<std::string>& params) {
        // The big message reaches this callback as well and is passed over. Only the one after it
        // fulfils the promise, which proves that the reader went on.
        if (method == "S.last") got.set_value(params);
      });
    });
    l.conn->SendFragmented(1, R"({"method":"S.big","params":["a"]})" + filler, pieces);
    l.conn->SendText(R"({"method":"S.last","params":["b"]})");
    auto future = got.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << pieces;
    EXPECT_EQ(future.get(), std::vector<std::string>{"b"});
  }
}

TEST(ClientTest, HeldHandshakeKeepsDialWaiting) {
  testsupport::ServerOptions opts;
  opts.reply = [](const HandshakeRequest&) {
    HandshakeReply r;
    r.hold = true;
    return r;
  };
  WsTestServer server(opts);
  auto client = NewClient();
  // DialUrl blocks until the handshake is answered, so it runs beside the test. Accept hands out
  // the connection before that answer, which lets the test look at the request and pick the moment
  // to reply.
  auto dial =
      std::async(std::launch::async, [&] { return DialUrl(*client, server.Url("/probe"), {}); });
  auto conn = server.Accept();
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->request().target, "/probe");
  EXPECT_EQ(dial.wait_for(100ms), std::future_status::timeout);
  conn->AnswerHandshake();
  ASSERT_EQ(dial.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(dial.get());
}

class TlsTest : public ::testing::Test {
 protected:
  // The certificates are made once for the whole suite. The process id in the folder name keeps
  // parallel runs of the binary apart.
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("nimbrel-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    trusted_ = testsupport::MakeCertificate(dir_.string(), "trusted");
    other_ = testsupport::MakeCertificate(dir_.string(), "other");
    elsewhere_ = testsupport::MakeCertificate(dir_.string(), "elsewhere", "DNS:elsewhere.test");
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  // The variables belong to the whole process and are read at each dial, so one left set would
  // change what the next test accepts.
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
  }

  static std::filesystem::path dir_;
  static testsupport::CertFiles trusted_, other_, elsewhere_;
};
std::filesystem::path TlsTest::dir_;
testsupport::CertFiles TlsTest::trusted_, TlsTest::other_, TlsTest::elsewhere_;

TEST_F(TlsTest, TrustedCertificate) {
  ::setenv("SSL_CERT_FILE", trusted_.cert.c_str(), 1);
  testsupport::ServerOptions opts;
  opts.tls = true;
  opts.cert_file = trusted_.cert;
  opts.key_file = trusted_.key;
  // Every message is answered with id 1. That completes the first call, while the second one,
  // number 2, gets an answer nobody waits for and so stays pending for the Shutdown below.
  opts.on_message = [](TestConn& conn, const std::string&) {
    conn.SendText(Response(1, "\"result\":\"over tls\""));
  };
  auto l = Link(std::move(opts));
  ASSERT_EQ(l.server->Url().rfind("wss://", 0), 0u);
  TextResult out;
  ASSERT_TRUE(l.client->Call("S.m", {"x"}, &out));
  EXPECT_EQ(out.value(), "over tls");
  // A blocked TLS read wakes on Shutdown too.
  auto call = std::async(std::launch::async, [&] { return l.client->Call("S.wait", {}, nullptr); });
  // Gives the call time to go out and the reader time to block in its read again.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(l.client->Shutdown(commons::Context::Background()));
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
}

TEST_F(TlsTest, UntrustedCertificate) {
  ::setenv("SSL_CERT_FILE", other_.cert.c_str(), 1);
  testsupport::ServerOptions opts;
  opts.tls = true;
  // The server presents one certificate while the client's SSL_CERT_FILE names another, so
  // verification is the step that fails.
  opts.cert_file = trusted_.cert;
  opts.key_file = trusted_.key;
  WsTestServer server(opts);
  auto client = NewClient();
  auto r = DialUrl(*client, server.Url(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("tls: failed to verify certificate: ", 0), 0u)
      << r.error().message();
}

// A folder of certificates named by subject hash, as OpenSSL's rehash
// writes it, holding `cert` alone.
std::string HashedFolder(const std::filesystem::path& dir, const std::string& cert) {
  std::filesystem::create_directories(dir);
  FILE* f = std::fopen(cert.c_str(), "r");
  X509* x = f != nullptr ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f != nullptr) std::fclose(f);
  if (x == nullptr) return {};
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(x));
  X509_free(x);
  std::filesystem::create_symlink(cert, dir / name);
  return dir.string();
}

TEST_F(TlsTest, TrustFromCertificateFolder) {
  // SSL_CERT_DIR is read at each dial, like SSL_CERT_FILE: the folder that
  // holds the server's certificate verifies it, another folder does not.
  const std::string with = HashedFolder(dir_ / "with", trusted_.cert);
  const std::string without = HashedFolder(dir_ / "without", other_.cert);
  ASSERT_FALSE(with.empty());
  ASSERT_FALSE(without.empty());
  testsupport::ServerOptions opts;
  opts.tls = true;
  opts.cert_file = trusted_.cert;
  opts.key_file = trusted_.key;
  WsTestServer server(opts);
  ::unsetenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_DIR", with.c_str(), 1);
  auto client = NewClient();
  // Both dials go to the same server and differ only in the folder named by SSL_CERT_DIR, so
  // anything remembered from this one would make the second succeed.
  auto r = DialUrl(*client, server.Url(), {});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_NE(server.Accept(), nullptr);

  ::setenv("SSL_CERT_DIR", without.c_str(), 1);
  auto refused = DialUrl(*NewClient(), server.Url(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("tls: failed to verify certificate: ", 0), 0u)
      << refused.error().message();
}

TEST_F(TlsTest, HostNameIsVerified) {
  // Trusted, but issued for another name than the one dialled.
  ::setenv("SSL_CERT_FILE", elsewhere_.cert.c_str(), 1);
  testsupport::ServerOptions opts;
  opts.tls = true;
  opts.cert_file = elsewhere_.cert;
  opts.key_file = elsewhere_.key;
  WsTestServer server(opts);
  auto client = NewClient();
  auto r = DialUrl(*client, server.Url(), {});
  ASSERT_FALSE(r);
  // The server is dialled by IP address and the certificate names only elsewhere.test. The text
  // shows that the name check failed, not the chain.
  EXPECT_EQ(r.error().message(), "tls: failed to verify certificate: IP address mismatch");
}

TEST_F(TlsTest, OpenSslErrorsReadInWords) {
  // OpenSSL's texts are loaded only when an error needs them: a wss:// dial
  // to a server that answers in plain HTTP names the fault, not just its
  // number.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one; getsockname reads it back for the
  // URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::thread plain([listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    constexpr std::string_view kAnswer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    (void)!::write(fd, kAnswer.data(), kAnswer.size());
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    // Reads until the client closes. Closing the socket with unread data could reset the
    // connection and take the answer away before the client has seen it.
    while (::read(fd, sink, sizeof sink) > 0) {
    }
    ::close(fd);
  });
  auto r =
      DialUrl(*NewClient(), "wss://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", {});
  // Joined before the listener is closed and before any assertion can return, as a joinable thread
  // must not be destroyed.
  plain.join();
  ::close(listener);
  ASSERT_FALSE(r);
  const std::string text = r.error().message();
  EXPECT_EQ(text.rfind("tls: ", 0), 0u) << text;
  // OpenSSL prints the library name and the reason in words once its texts are loaded; without
  // them it falls back to forms like "reason(123)", which the last check rules out.
  EXPECT_NE(text.find(":SSL routines::"), std::string::npos) << text;
  EXPECT_EQ(text.find("reason("), std::string::npos) << text;
}

}  // namespace
}  // namespace central::client
