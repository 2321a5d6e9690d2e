// The probe connections against a scripted server: probe, then metrics, with
// the identifier, and the failure of each step.
#include "probe/probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "child_process.h"
#include "config/agent_paths.h"
#include "shared/logging/capture.h"
#include "temp_dir.h"
#include "ws_test_server.h"

namespace probe {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::WsTestServer;

// Runs the handler that New returns against a local WebSocket server. A test writes probe.json,
// makes the handler and calls Serve, which dials the probe connection, then the metrics
// connection, and blocks until Shutdown or a failure. Tests that need Serve to stay open run it on
// a second thread while they accept both connections. The URL and liveness members are read when a
// handler is made, so a test changes them before calling NewHandler.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { central_url_ = server_.Url("/api"); }
  std::string Dir() const { return home_.path(); }
  // A handler for Dir() that talks to `central_url_`.
  commons::Result<std::shared_ptr<Probe>> NewHandler(commons::RoundHooks hooks = {}) const {
    // The identifier file is looked for under the temporary home. The hooks are moved on, and the
    // default ones leave a lost connection without effect on Serve.
    return New(config::AgentPathsIn(Dir()), {.central_url = central_url_, .liveness = liveness_},
               std::move(hooks));
  }
  void WriteProbe(const std::string& content) const { home_.Write("probe.json", content, 0600); }

  TempDir home_;
  WsTestServer server_;
  std::string central_url_;
  central::client::websocket::Liveness liveness_;
};

TEST_F(ProbeTest, OpensProbeThenMetricsWithTheIdentifierAndWaitsForStop) {
  WriteProbe(R"({"id":"probe-7"})");
  // Must exist before the handler runs, or the connect records checked below would be missed.
  shared::logging::Capture capture;
  auto handler = NewHandler();
  ASSERT_TRUE(handler.has_value()) << handler.error().message();
  // Serve blocks while the connections are open, so it gets its own thread and the test plays the
  // server here.
  auto served = std::async(std::launch::async, [&] { return (*handler)->Serve(); });
  // Connections are accepted in the order they are dialled, so the first is the probe and the
  // second the metrics connection. The targets below confirm it.
  auto probe_conn = server_.Accept();
  auto metrics_conn = server_.Accept();
  ASSERT_TRUE(probe_conn && metrics_conn);
  EXPECT_EQ(probe_conn->request().target, "/api/probe");
  EXPECT_EQ(metrics_conn->request().target, "/api/metrics");
  for (const auto& conn : {probe_conn, metrics_conn}) {
    EXPECT_EQ(conn->request().Values("Nimbrel-Probe-Key"), std::vector<std::string>{"probe-7"});
  }
  // Notifications of every kind are ignored, a closed probe connection too.
  probe_conn->SendText(
      R"({"protocol":"RPC/1.0","method":"NoAuthProbeService.acceptNoAuthProbe","params":["x"]})"
      "\n");
  probe_conn->SendClose(1000, "bye");
  // Serve is still waiting after the notification and the close frame: without the loss hook, a
  // closed connection does not end it.
  EXPECT_EQ(served.wait_for(300ms), std::future_status::timeout);
  EXPECT_TRUE(capture.Has("debug", "Probe: Connect Probe HTTP Status[101 Switching Protocols]"));
  EXPECT_TRUE(capture.Has("debug", "Probe: Connect Metrics HTTP Status[101 Switching Protocols]"));

  EXPECT_TRUE((*handler)->Shutdown(commons::Context::WithTimeout(2s)).has_value());
  // Returns because of the shutdown above. Even a requested stop is reported as an error, so
  // callers tell it apart by its message.
  auto result = served.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Shutting down");
  // The agent writes nothing back, not even to the close frame.
  EXPECT_FALSE(probe_conn->NextFrame(200ms).has_value());
}

TEST_F(ProbeTest, EmptyIdentifierIsSentAndMissingIdentifierDialsNothing) {
  WriteProbe(R"({"id":""})");
  auto handler = NewHandler();
  ASSERT_TRUE(handler.has_value());
  auto served = std::async(std::launch::async, [&] { return (*handler)->Serve(); });
  auto conn = server_.Accept();
  ASSERT_TRUE(conn);
  // A present but empty identifier is sent as a header with an empty value and not left out.
  EXPECT_EQ(conn->request().Values("Nimbrel-Probe-Key"), std::vector<std::string>{""});
  // Waits for the metrics connection too, so that the shutdown meets a Serve with both connections
  // dialled.
  ASSERT_TRUE(server_.Accept());
  EXPECT_TRUE((*handler)->Shutdown(commons::Context::WithTimeout(2s)).has_value());
  served.get();

  WriteProbe("{}");
  auto bare = NewHandler();
  // The missing identifier is no fault of the file's format, so New accepts it and Serve reports
  // it.
  ASSERT_TRUE(bare.has_value());
  auto result = (*bare)->Serve();
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message().find("holds no probe identifier"), std::string::npos);
  // A short wait without a connection shows that the identifier is checked before anything is
  // dialled.
  EXPECT_FALSE(server_.Accept(200ms));
}

TEST_F(ProbeTest, MetricsHandshakeFailureEndsServe) {
  int seen = 0;
  WsTestServer server({.reply = [&seen](const testsupport::HandshakeRequest&) {
    // The first handshake, for the probe, is accepted with 101 and the second, for metrics, is
    // refused with 403.
    return testsupport::HandshakeReply{.status = ++seen == 1 ? 101 : 403};
  }});
  central_url_ = server.Url();
  WriteProbe(R"({"id":"p"})");
  auto handler = NewHandler();
  ASSERT_TRUE(handler.has_value());
  // Called directly, since the refused handshake makes it return without a shutdown.
  auto result = (*handler)->Serve();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "websocket: bad handshake");
  // Shutdown after Serve has returned succeeds at once.
  EXPECT_TRUE((*handler)->Shutdown(commons::Context::WithTimeout(1ms)).has_value());
}

TEST_F(ProbeTest, NewReportsMissingAndUndecodableProbeJson) {
  auto missing = NewHandler();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "Probe: Config file[" + (home_ / "probe.json") + "] is not exist");

  // A directory of that name is reported like a missing file, so the check asks for a file and not
  // only for an existing path.
  mkdir((home_ / "probe.json").c_str(), 0755);
  EXPECT_EQ(NewHandler().error().message(),
            "Probe: Config file[" + (home_ / "probe.json") + "] is not exist");
  // Frees the name, as WriteProbe could not create the file over the directory.
  rmdir((home_ / "probe.json").c_str());

  WriteProbe(R"({"id":["not","text"]})");
  auto broken = NewHandler();
  ASSERT_FALSE(broken.has_value());
  // rfind with position 0 tests for a prefix. What follows is the decoder's own text and is left
  // open.
  EXPECT_EQ(
      broken.error().message().rfind(
          "Probe: Loading of Probe config file[" + (home_ / "probe.json") + "] failed error[", 0),
      0u)
      << broken.error().message();
}

// An identifier held because its probe.json could not be written is this
// round's: it wins over whatever the file holds, or its absence.
TEST_F(ProbeTest, HeldIdentifierWinsOverProbeJson) {
  const auto held = std::make_shared<commons::HeldState>();
  held->HoldId("held-id");
  // The three states of the file: absent, holding another identifier and impossible to decode. The
  // last would make New fail if the file were read.
  for (const char* file : {"", R"({"id":"old-id"})", R"({"id":["broken"]})"}) {
    SCOPED_TRACE(file);
    // Clears the previous round's file. In the first round there is none, and the failed removal
    // does not matter.
    std::remove((home_ / "probe.json").c_str());
    if (*file != '\0') WriteProbe(file);
    auto handler = NewHandler({.held = held});
    ASSERT_TRUE(handler.has_value()) << handler.error().message();
    auto served = std::async(std::launch::async, [&] { return (*handler)->Serve(); });
    // Both connections have to carry the held identifier, not just the first.
    for (int i = 0; i < 2; ++i) {
      auto conn = server_.Accept();
      ASSERT_TRUE(conn);
      EXPECT_EQ(conn->request().Values("Nimbrel-Probe-Key"), std::vector<std::string>{"held-id"});
    }
    EXPECT_TRUE((*handler)->Shutdown(commons::Context::WithTimeout(2s)).has_value());
    served.get();
  }
  // Stored, it is held no longer: the file is read again.
  held->IdStored();
  WriteProbe(R"({"id":["broken"]})");
  // The file that was harmless while an identifier was held now makes New fail, which proves that
  // it is read again.
  EXPECT_FALSE(NewHandler({.held = held}).has_value());
}

// The URL is joined when the handler is made and dialled in Serve; one that
// names no WebSocket server fails Serve with an error that is final.
TEST_F(ProbeTest, CentralUrlIsCheckedWhenMadeAndWhenDialled) {
  WriteProbe(R"({"id":"p"})");
  // The text is a well-formed URL, so it passes New. The scheme is looked at in Serve, which fails
  // without needing a server.
  central_url_ = "http://127.0.0.1:9/api";
  auto handler = NewHandler();
  ASSERT_TRUE(handler.has_value()) << handler.error().message();
  const auto served = (*handler)->Serve();
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().message(), "malformed ws or wss URL");
  EXPECT_FALSE(commons::IsTransient(served.error())) << "no attempt can ever reach it";

  // The bracket of the IPv6 address is never closed, so the URL cannot be parsed and no handler is
  // made.
  central_url_ = "ws://[::1";
  auto unparsed = NewHandler();
  ASSERT_FALSE(unparsed.has_value());
  EXPECT_EQ(unparsed.error().message(), R"(parse "ws://[::1": missing ']' in host)");
}

// For an agent that reconnects, either connection ending ends Serve with an
// error that may be tried again, naming the connection.
TEST_F(ProbeTest, LostConnectionEndsServeWhenTheHooksAskForIt) {
  struct Case {
    const char* name;
    bool metrics;  // which connection ends
    bool drop;     // without a close frame
    std::string error;
  };
  // With a close frame, the error carries the server's code and reason. Without one, the client
  // reports 1006, a code reserved for this case that is not sent in a frame.
  const Case cases[] = {
      {"probe closed", false, false,
       "Probe: Probe connection lost error[websocket: close 1001 (going away): restart]"},
      {"metrics dropped", true, true,
       "Probe: Metrics connection lost error[websocket: close 1006 (abnormal closure): "
       "unexpected EOF]"},
  };
  WriteProbe(R"({"id":"p"})");
  for (const auto& c : cases) {
    // Atomic because the hook is not tied to the test's thread while Serve runs on another.
    std::atomic<int> opened{0};
    auto handler = NewHandler({.end_on_loss = true, .opened = [&] { ++opened; }});
    ASSERT_TRUE(handler.has_value());
    auto served = std::async(std::launch::async, [&] { return (*handler)->Serve(); });
    auto probe_conn = server_.Accept();
    auto metrics_conn = server_.Accept();
    ASSERT_TRUE(probe_conn && metrics_conn) << c.name;
    EXPECT_EQ(served.wait_for(100ms), std::future_status::timeout) << c.name;
    // The hook counts complete rounds: once for both connections, not once for each.
    EXPECT_EQ(opened.load(), 1) << c.name;
    auto& ending = c.metrics ? *metrics_conn : *probe_conn;
    if (c.drop) {
      ending.Drop();
    } else {
      ending.SendClose(1001, "restart");
    }
    ASSERT_EQ(served.wait_for(5s), std::future_status::ready) << c.name;
    const auto result = served.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_TRUE(commons::IsTransient(result.error())) << c.name;
    // The other connection is the caller's to end, with the handler.
    handler->reset();
    // Serve returned without closing the surviving connection. Dropping the handler closes it,
    // which the server sees here.
    EXPECT_TRUE((c.metrics ? probe_conn : metrics_conn)->WaitPeerClosed()) << c.name;
  }
}

// Both connections get the settings' keepalive.
TEST_F(ProbeTest, BothConnectionsCarryTheLiveness) {
  // Short times, so that a ping arrives well within the two seconds allowed for each connection
  // below.
  liveness_ = {.keepalive = central::client::websocket::Keepalive{300ms, 200ms},
               .handshake_timeout = 2s};
  WriteProbe(R"({"id":"p"})");
  auto handler = NewHandler();
  ASSERT_TRUE(handler.has_value());
  auto served = std::async(std::launch::async, [&] { return (*handler)->Serve(); });
  auto probe_conn = server_.Accept();
  auto metrics_conn = server_.Accept();
  ASSERT_TRUE(probe_conn && metrics_conn);
  std::vector<std::optional<testsupport::Frame>> pings;
  for (const auto& conn : {probe_conn, metrics_conn}) pings.push_back(conn->NextFrame(2s));
  // The shutdown comes before the frames are examined, so a failing ASSERT below cannot leave
  // Serve running on its thread.
  EXPECT_TRUE((*handler)->Shutdown(commons::Context::WithTimeout(2s)).has_value());
  (void)served.get();
  for (const auto& ping : pings) {
    ASSERT_TRUE(ping);
    // 9 is the WebSocket opcode for a ping. As nothing else is sent, it must be the first frame on
    // both connections.
    EXPECT_EQ(ping->opcode, 9);
  }
}

TEST_F(ProbeTest, OnlyConnectionFailuresAreTransient) {
  int seen = 0;
  WsTestServer server({.reply = [&seen](const testsupport::HandshakeRequest&) {
    // The counter runs on across handlers: the first handler's probe gets 101 and its metrics 403,
    // and the second handler's probe, the third handshake, is already refused.
    return testsupport::HandshakeReply{.status = ++seen == 1 ? 101 : 403};
  }});
  central_url_ = server.Url();
  WriteProbe(R"({"id":"p"})");
  std::atomic<int> opened{0};
  const commons::RoundHooks hooks{.end_on_loss = true, .opened = [&] { ++opened; }};
  // The temporary handler lives until the end of this statement, so it covers the whole call to
  // Serve.
  auto metrics_refused = (*NewHandler(hooks))->Serve();
  ASSERT_FALSE(metrics_refused.has_value());
  EXPECT_EQ(metrics_refused.error().message(), "websocket: bad handshake");
  EXPECT_TRUE(commons::IsTransient(metrics_refused.error()));
  EXPECT_EQ(opened.load(), 0) << "only both connections open count";

  const auto probe_refused = (*NewHandler(hooks))->Serve();
  ASSERT_FALSE(probe_refused.has_value());
  EXPECT_TRUE(commons::IsTransient(probe_refused.error()));

  // Trying again cannot supply an identifier that the file does not hold, so this failure must not
  // be marked as transient, unlike the two refusals above.
  WriteProbe("{}");
  const auto no_id = (*NewHandler(hooks))->Serve();
  ASSERT_FALSE(no_id.has_value());
  EXPECT_NE(no_id.error().message().find("holds no probe identifier"), std::string::npos);
  EXPECT_FALSE(commons::IsTransient(no_id.error()));
}

}  // namespace
}  // namespace probe
