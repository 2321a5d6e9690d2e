// The admission handler against a scripted WebSocket server: registration,
// reconnection with the stored key, acceptance, denial, late outcomes and
// shutdown.
#include "auth/auth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "agent_fixture.h"
#include "child_process.h"
#include "config/agent_paths.h"
#include "shared/logging/capture.h"
#include "temp_dir.h"
#include "ws_test_server.h"

namespace auth {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::WsTestServer;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Base64Decode(const std::string& in) {
  std::string out(in.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  if (n < 0) return "";
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '\0') out.pop_back();  // padding
  return out;
}

std::string Notification(const std::string& method, const std::string& params) {
  return R"({"protocol":"RPC/1.0","method":")" + method + R"(","params":)" + params + "}\n";
}

// A configuration directory, a fake route tool first on PATH (the default
// route through the loopback interface) and handlers pointed at `server_`.
class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_path_ = getenv("PATH");
    testsupport::WriteLoopbackRoute(home_);
    setenv("PATH", ((home_ / "bin") + ":" + saved_path_).c_str(), 1);
    mkdir((home_ / "conf").c_str(), 0755);
    central_url_ = server_.Url("/api");
  }
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }

  std::string Dir() const { return home_ / "conf"; }
  std::string File(const std::string& name) const { return home_ / ("conf/" + name); }

  // A handler for Dir() that talks to `central_url_` with the test's API key.
  commons::Result<std::shared_ptr<AuthHandler>> NewHandler(commons::RoundHooks hooks = {}) const {
    return New(config::AgentPathsIn(Dir()),
               {.central_url = central_url_, .api_key = "test-api-key", .liveness = liveness_},
               std::move(hooks));
  }

  // Serves in the background; the future holds Serve's result.
  std::future<commons::Status> ServeAsync(std::shared_ptr<AuthHandler> handler) {
    return std::async(std::launch::async, [handler] { return handler->Serve(); });
  }

  // A handler serving in the background and the admission connection it
  // opened.
  struct Round {
    std::shared_ptr<AuthHandler> handler;
    std::future<commons::Status> served;
    std::shared_ptr<testsupport::TestConn> conn;
  };
  // Writes `state` as noauthprobe.json, makes a handler with `hooks`,
  // serves it and accepts its connection at `server` (else server_). Use it
  // inside ASSERT_NO_FATAL_FAILURE: a step that fails ends the test.
  void Open(Round& round, const std::string& state, commons::RoundHooks hooks = {},
            WsTestServer* server = nullptr) {
    std::ofstream(File("noauthprobe.json"), std::ios::trunc) << state;
    auto handler = NewHandler(std::move(hooks));
    ASSERT_TRUE(handler.has_value()) << handler.error().message();
    round.handler = *handler;
    round.served = ServeAsync(round.handler);
    round.conn = (server != nullptr ? *server : server_).Accept();
    ASSERT_TRUE(round.conn) << "no admission connection";
  }

  TempDir home_;
  std::string saved_path_;
  WsTestServer server_;
  std::string central_url_;
  central::client::websocket::Liveness liveness_;
};

TEST_F(AuthTest, NewCreatesEmptyStateAndRegistrationStoresTheKey) {
  WsTestServer server({.reply = [](const testsupport::HandshakeRequest&) {
    return testsupport::HandshakeReply{.headers = {{"nimbrel-set-noauth-id", "key-42"}}};
  }});
  central_url_ = server.Url("/api/");
  auto handler = NewHandler();
  ASSERT_TRUE(handler.has_value()) << handler.error().message();
  EXPECT_EQ(Read(File("noauthprobe.json")), "{}");
  struct stat st {};
  ASSERT_EQ(stat(File("noauthprobe.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto served = ServeAsync(*handler);
  auto conn = server.Accept();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->request().target, "/api/auth");
  EXPECT_EQ(conn->request().Get("Nimbrel-NoAuth-ID"), "");
  const auto payload = conn->request().Values("Nimbrel-NoAuth-Regist");
  ASSERT_EQ(payload.size(), 1u);
  // The payload decodes to the registration record with the description as text.
  const auto record = boost::json::parse(Base64Decode(payload[0])).as_object();
  EXPECT_EQ(record.at("apiKey").as_string(), "test-api-key");
  EXPECT_EQ(record.at("tempProbeKey").as_string(), "");
  const auto description = boost::json::parse(record.at("description").as_string()).as_object();
  EXPECT_EQ(description.at("network").at("name").as_string(), "lo");

  for (int i = 0; i < 100 && Read(File("noauthprobe.json")) == "{}"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(Read(File("noauthprobe.json")), R"({"tempKey":"key-42"})");

  // Unknown and wrongly spelled methods change nothing; the acceptance ends Serve.
  conn->SendText(Notification("NoAuthProbeService.denyNoAuthProbe", "[]"));
  conn->SendText(Notification("Other.method", R"(["x"])"));
  conn->SendText(Notification("NoAuthProbeService.acceptNoAuthProbe", R"(["id-1","extra"])"));
  ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(served.get().has_value());
  EXPECT_EQ(Read(File("probe.json")), R"({"id":"id-1"})");
  EXPECT_EQ(Read(File("noauthprobe.json")), R"({"tempKey":"key-42"})");
}

TEST_F(AuthTest, StoredKeyReconnectsAndMissingKeyHeaderStoresEmptyKey) {
  shared::logging::Capture capture;
  Round round;
  ASSERT_NO_FATAL_FAILURE(Open(round, R"({"tempKey":"stored"})"));
  EXPECT_EQ(round.conn->request().Values("Nimbrel-NoAuth-ID"), std::vector<std::string>{"stored"});
  EXPECT_TRUE(round.conn->request().Values("Nimbrel-NoAuth-Regist").empty());
  for (int i = 0; i < 100 && !capture.HasContaining("debug", "Auth: Connect HTTP Status["); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(capture.Has("debug", "Auth: Connect HTTP Status[101 Switching Protocols]"));
  EXPECT_TRUE(round.handler->Shutdown(commons::Context::WithTimeout(2s)).has_value());
  auto result = round.served.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Shutting down");
  EXPECT_EQ(Read(File("noauthprobe.json")), R"({"tempKey":"stored"})");

  // An empty stored key counts as none: the next start registers, and a reply
  // without the key header stores the empty key.
  Round again;
  ASSERT_NO_FATAL_FAILURE(Open(again, R"({"tempKey":""})"));
  EXPECT_EQ(again.conn->request().Values("Nimbrel-NoAuth-Regist").size(), 1u);
  EXPECT_TRUE(again.handler->Shutdown(commons::Context::WithTimeout(2s)).has_value());
  EXPECT_FALSE(again.served.get().has_value());
  EXPECT_EQ(Read(File("noauthprobe.json")), R"({"tempKey":""})");
}

TEST_F(AuthTest, DenialIsStoredAndRefusesTheNextServe) {
  Round round;
  ASSERT_NO_FATAL_FAILURE(Open(round, R"({"tempKey":"k"})"));
  round.conn->SendText(Notification("NoAuthProbeService.denyNoauthProbe", "null"));
  ASSERT_EQ(round.served.wait_for(5s), std::future_status::ready);
  auto result = round.served.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "This probe have been denied from Nimbrel");
  const std::string stored = Read(File("noauthprobe.json"));
  EXPECT_TRUE(std::regex_match(stored, std::regex(R"(\{"tempKey":"k","denyDate":"[^"]+"\})")))
      << stored;
  // Shutdown after Serve has returned succeeds at once.
  EXPECT_TRUE(round.handler->Shutdown(commons::Context::WithTimeout(1ms)).has_value());

  auto next = NewHandler();
  ASSERT_TRUE(next.has_value());
  auto refusing = ServeAsync(*next);
  if (refusing.wait_for(5s) != std::future_status::ready) {
    (void)(*next)->Shutdown(commons::Context::WithTimeout(2s));  // so that the test can end
    FAIL() << "the next Serve did not refuse at once";
  }
  auto refused = refusing.get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message().rfind(
                "Cannot start because this probe have been denied from Nimbrel[", 0),
            0u)
      << refused.error().message();
  EXPECT_FALSE(server_.Accept(200ms)) << "no connection may be opened";
}

TEST_F(AuthTest, LateOutcomesAreSavedAndNeverBlockTheReader) {
  shared::logging::Capture capture;
  Round round;
  ASSERT_NO_FATAL_FAILURE(Open(round, R"({"tempKey":"k"})"));
  // Without an identifier the acceptance is reported and nothing is written.
  round.conn->SendText(Notification("NoAuthProbeService.acceptNoAuthProbe", "[]"));
  EXPECT_EQ(round.served.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(access(File("probe.json").c_str(), F_OK), -1);
  EXPECT_TRUE(capture.HasContaining("error", "without a probe identifier"));

  round.conn->SendText(Notification("NoAuthProbeService.acceptNoAuthProbe", R"(["first"])"));
  ASSERT_EQ(round.served.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(round.served.get().has_value());
  // Serve has returned: a later denial and acceptance are still saved, and the
  // reader goes on at once to the next message.
  round.conn->SendText(Notification("NoAuthProbeService.denyNoauthProbe", "[]"));
  round.conn->SendText(Notification("NoAuthProbeService.acceptNoAuthProbe", R"(["second"])"));
  for (int i = 0; i < 200 && Read(File("probe.json")) != R"({"id":"second"})"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(Read(File("probe.json")), R"({"id":"second"})");
  EXPECT_NE(Read(File("noauthprobe.json")).find("\"denyDate\""), std::string::npos);
}

TEST_F(AuthTest, UndecodableProbeJsonIsReportedAndRewritten) {
  std::ofstream(File("probe.json")) << "{broken";
  shared::logging::Capture capture;
  Round round;
  ASSERT_NO_FATAL_FAILURE(Open(round, R"({"tempKey":"k"})"));
  round.conn->SendText(Notification("NoAuthProbeService.acceptNoAuthProbe", R"(["id-9"])"));
  ASSERT_EQ(round.served.wait_for(5s), std::future_status::ready);
  const auto result = round.served.get();
  EXPECT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(capture.HasContaining(
      "error", "Auth: Loading of Probe config file[" + File("probe.json") + "] failed error["));
  EXPECT_EQ(Read(File("probe.json")), R"({"id":"id-9"})");
}

TEST_F(AuthTest, ShutdownWhileTheHandshakeHangsReturnsTheDeadlineError) {
  WsTestServer holding({.reply = [](const testsupport::HandshakeRequest&) {
    return testsupport::HandshakeReply{.hold = true};
  }});
  central_url_ = holding.Url();
  Round round;
  ASSERT_NO_FATAL_FAILURE(Open(round, R"({"tempKey":"k"})", {}, &holding));
  const auto start = std::chrono::steady_clock::now();
  auto stopped = round.handler->Shutdown(commons::Context::WithTimeout(300ms));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().Is(commons::ErrDeadlineExceeded()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // The request stays held: once the handshake completes, Serve takes it.
  round.conn->AnswerHandshake();
  ASSERT_EQ(round.served.wait_for(5s), std::future_status::ready);
  auto result = round.served.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Shutting down");
}

// The settings' liveness goes with both ways of dialling: a registration
// and a stored key are pinged while they wait for the verdict, and a held
// handshake ends at the time limit with an error that reconnection retries.
TEST_F(AuthTest, EveryAdmissionDialCarriesTheLiveness) {
  liveness_ = {.keepalive = central::client::websocket::Keepalive{300ms, 200ms},
               .handshake_timeout = 300ms};
  for (const std::string state : {"{}", R"({"tempKey":"stored"})"}) {
    Round round;
    ASSERT_NO_FATAL_FAILURE(Open(round, state));
    const auto ping = round.conn->NextFrame(2s);
    EXPECT_TRUE(round.handler->Shutdown(commons::Context::WithTimeout(2s)).has_value()) << state;
    (void)round.served.get();
    ASSERT_TRUE(ping) << state;
    EXPECT_EQ(ping->opcode, 9) << state;
  }
  WsTestServer holding({.reply = [](const testsupport::HandshakeRequest&) {
    return testsupport::HandshakeReply{.hold = true};
  }});
  central_url_ = holding.Url();
  Round held;
  ASSERT_NO_FATAL_FAILURE(Open(held, R"({"tempKey":"k"})", {}, &holding));
  ASSERT_EQ(held.served.wait_for(3s), std::future_status::ready);
  const auto result = held.served.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "websocket: handshake not done within 300ms");
  EXPECT_TRUE(commons::IsTransient(result.error()));
}

TEST_F(AuthTest, NewRemovesLeftoversOfKilledSaves) {
  const std::vector<std::string> names = {".noauthprobe.json.tmp-Ab12Cd", ".probe.json.tmp-000xyz",
                                          ".config.json.tmp-Ab12Cd", "other"};
  for (const auto& name : names) std::ofstream(File(name)) << "secret";
  ASSERT_TRUE(NewHandler().has_value());
  for (const auto& name : names) {
    EXPECT_EQ(access(File(name).c_str(), F_OK) == 0,
              !name.starts_with(".noauth") && !name.starts_with(".probe"))
        << name;
  }
}

TEST_F(AuthTest, NewReportsStateFilesThatCannotBeUsed) {
  // A directory where the state file should be: it exists but is no file, so
  // the handler tries to create it and fails.
  mkdir(File("noauthprobe.json").c_str(), 0755);
  auto made = NewHandler();
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(
      made.error().message().rfind(
          "Auth: Saving of NoAuth config file[" + File("noauthprobe.json") + "] failed error[", 0),
      0u)
      << made.error().message();
  rmdir(File("noauthprobe.json").c_str());

  std::ofstream(File("noauthprobe.json")) << R"({"tempKey":5})";
  made = NewHandler();
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(
      made.error().message().rfind(
          "Auth: Loading of NoAuth config file[" + File("noauthprobe.json") + "] failed error[", 0),
      0u)
      << made.error().message();
  EXPECT_EQ(Read(File("noauthprobe.json")), R"({"tempKey":5})");

  central_url_ = "ws://[::1";
  EXPECT_FALSE(NewHandler().has_value());
}

// The URL is joined when the handler is made and dialled in Serve: one that
// does not parse stops New; one that names no WebSocket server fails Serve
// where it would dial, for a registration and a reconnection alike, with an
// error that is final.
TEST_F(AuthTest, CentralUrlIsCheckedWhenMadeAndWhenDialled) {
  struct Case {
    const char* url;
    const char* state;
    std::string new_error;  // empty: New succeeds
    std::string serve_error;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9/api", "{}", "", "malformed ws or wss URL"},
      {"http://127.0.0.1:9/api", R"({"tempKey":"k"})", "", "malformed ws or wss URL"},
      {"ws://user@127.0.0.1:9/", R"({"tempKey":"k"})", "", "malformed ws or wss URL"},
      {"ws://[::1", "{}", R"(parse "ws://[::1": missing ']' in host)", ""},
  };
  for (const auto& c : cases) {
    std::ofstream(File("noauthprobe.json"), std::ios::trunc) << c.state;
    central_url_ = c.url;
    auto handler = NewHandler();
    if (!c.new_error.empty()) {
      ASSERT_FALSE(handler.has_value()) << c.url;
      EXPECT_EQ(handler.error().message(), c.new_error);
      continue;
    }
    ASSERT_TRUE(handler.has_value()) << c.url << ": " << handler.error().message();
    const auto served = (*handler)->Serve();
    ASSERT_FALSE(served.has_value()) << c.url;
    EXPECT_EQ(served.error().message(), c.serve_error) << c.url;
    // No attempt can ever reach such an address: not one to try again.
    EXPECT_FALSE(commons::IsTransient(served.error())) << c.url;
    EXPECT_EQ(Read(File("noauthprobe.json")), c.state) << c.url;
  }
}

// For an agent that reconnects, an admission connection that ends before
// the verdict ends Serve with an error that may be tried again; without the
// hooks the handler keeps waiting, as it always did.
TEST_F(AuthTest, ConnectionThatEndsBeforeTheVerdict) {
  struct Case {
    const char* name;
    bool end_on_loss;
    std::function<void(testsupport::TestConn&)> end;
    std::string error;  // empty: Serve keeps waiting
  };
  const Case cases[] = {
      {"dropped", true, [](auto& c) { c.Drop(); },
       "Auth: Connection lost error[websocket: close 1006 (abnormal closure): unexpected EOF]"},
      {"close frame", true, [](auto& c) { c.SendClose(1001, "restart"); },
       "Auth: Connection lost error[websocket: close 1001 (going away): restart]"},
      {"without hooks", false, [](auto& c) { c.Drop(); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> opened{0};
    commons::RoundHooks hooks{.end_on_loss = c.end_on_loss};
    if (c.end_on_loss) hooks.opened = [&] { ++opened; };
    Round round;
    ASSERT_NO_FATAL_FAILURE(Open(round, R"({"tempKey":"k"})", hooks));
    for (int i = 0; i < 200 && c.end_on_loss && opened == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(opened.load(), c.end_on_loss ? 1 : 0) << c.name;
    c.end(*round.conn);
    if (c.error.empty()) {
      EXPECT_EQ(round.served.wait_for(300ms), std::future_status::timeout) << c.name;
      EXPECT_TRUE(round.handler->Shutdown(commons::Context::WithTimeout(2s)).has_value());
      EXPECT_EQ(round.served.get().error().message(), "Shutting down");
      continue;
    }
    ASSERT_EQ(round.served.wait_for(5s), std::future_status::ready) << c.name;
    const auto result = round.served.get();
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_TRUE(commons::IsTransient(result.error())) << c.name;
    EXPECT_EQ(Read(File("noauthprobe.json")), R"({"tempKey":"k"})") << c.name;
  }
}

// A server that does not know the stored key answers its handshake 401 or
// 403. The operator is told once what to do, however often the key is tried
// again, and a note beside the state says so until a handshake with the key
// succeeds. Other refusals say nothing of the key.
TEST_F(AuthTest, RefusedStoredKeyIsToldOnceAndNotedUntilItWorks) {
  struct Case {
    int status;
    std::string key;
    bool noted;
  };
  const Case cases[] = {
      {401, "0123456789abcd", true}, {403, "key-of-403-wxyz", true}, {503, "key-of-503", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::atomic<int> refusals{2};  // then the handshake goes through
    WsTestServer server({.reply = [&](const testsupport::HandshakeRequest&) {
      return testsupport::HandshakeReply{.status = refusals.fetch_sub(1) > 0 ? c.status : 101};
    }});
    central_url_ = server.Url("/api");
    shared::logging::Capture capture;
    const std::string state = R"({"tempKey":")" + c.key + R"("})";
    std::ofstream(File("noauthprobe.json"), std::ios::trunc) << state;
    std::string first_note;
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto handler = NewHandler({.end_on_loss = true});  // a new round's handler each time
      ASSERT_TRUE(handler.has_value());
      const auto served = (*handler)->Serve();
      ASSERT_FALSE(served.has_value());
      EXPECT_EQ(served.error().message(), "websocket: bad handshake");
      EXPECT_TRUE(commons::IsTransient(served.error()));
      ASSERT_TRUE(server.Accept()) << "the refused connection";
      if (attempt == 0) first_note = Read(File("rejected.json"));
      EXPECT_EQ(Read(File("rejected.json")), first_note) << "the first refusal's date stays";
    }
    size_t told = 0;
    for (const auto& e : capture.Entries()) {
      told += e.message.find("Auth: the server does not know the stored key") != std::string::npos;
    }
    if (c.noted) {
      EXPECT_EQ(told, 1u);
      EXPECT_TRUE(capture.Has("error", "Auth: the server does not know the stored key[****" +
                                           c.key.substr(c.key.size() - 4) + "] (HTTP " +
                                           std::to_string(c.status) +
                                           "): run `probectl reset` to register anew"));
      std::smatch m;
      EXPECT_TRUE(std::regex_match(
          first_note, m,
          std::regex(R"(\{"key":"\*\*\*\*)" + c.key.substr(c.key.size() - 4) + R"(","status":)" +
                     std::to_string(c.status) + R"(,"date":"[-0-9T:.+Z]+"\})")))
          << first_note;
      struct stat st {};
      ASSERT_EQ(::stat(File("rejected.json").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    } else {
      EXPECT_EQ(told, 0u);
      EXPECT_FALSE(std::filesystem::exists(File("rejected.json")));
    }
    // The key works again: the note goes, the admission state is as it was.
    Round round;
    ASSERT_NO_FATAL_FAILURE(Open(round, state, {}, &server));
    for (int i = 0; i < 200 && std::filesystem::exists(File("rejected.json")); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(std::filesystem::exists(File("rejected.json")));
    EXPECT_TRUE(round.handler->Shutdown(commons::Context::WithTimeout(2s)).has_value());
    EXPECT_FALSE(round.served.get().has_value());
    EXPECT_EQ(Read(File("noauthprobe.json")), state);
  }
}

// What may be tried again: connections that cannot be made and a
// registration that cannot be built; never a denial, a stored deny date, a
// stop or a state that cannot be saved.
TEST_F(AuthTest, OnlyConnectionFailuresAreTransient) {
  const commons::RoundHooks hooks{.end_on_loss = true};
  const auto serve_once = [&](const std::string& state) {
    std::filesystem::remove_all(File("noauthprobe.json"));
    if (!state.empty()) std::ofstream(File("noauthprobe.json")) << state;
    auto handler = NewHandler(hooks);
    EXPECT_TRUE(handler.has_value());
    return handler ? (*handler)->Serve() : commons::Status(commons::Fail(handler.error()));
  };

  WsTestServer refusing({.reply = [](const testsupport::HandshakeRequest&) {
    return testsupport::HandshakeReply{.status = 401};
  }});
  central_url_ = refusing.Url();
  for (const char* state : {R"({"tempKey":"k"})", "{}"}) {
    const auto refused = serve_once(state);
    ASSERT_FALSE(refused.has_value()) << state;
    EXPECT_EQ(refused.error().message(), "websocket: bad handshake");
    EXPECT_TRUE(commons::IsTransient(refused.error())) << state;
  }
  central_url_ = "ws://127.0.0.1:" + std::to_string(testsupport::FreePort());
  const auto unreachable = serve_once(R"({"tempKey":"k"})");
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().message().rfind("dial tcp 127.0.0.1:", 0), 0u)
      << unreachable.error().message();
  EXPECT_TRUE(commons::IsTransient(unreachable.error()));

  // The default route leads through an interface the host does not have.
  home_.Write("bin/route",
              "#!/bin/sh\n"
              "echo 'Kernel IP routing table'\n"
              "echo 'Destination Gateway Genmask Flags Metric Ref Use Iface'\n"
              "echo '0.0.0.0 127.0.0.1 0.0.0.0 UG 0 0 0 nosuch0'\n",
              0755);
  const auto no_payload = serve_once("{}");
  ASSERT_FALSE(no_payload.has_value());
  EXPECT_EQ(no_payload.error().message(), "Interface of gateway is not exist");
  EXPECT_TRUE(commons::IsTransient(no_payload.error()));
  testsupport::WriteLoopbackRoute(home_);

  central_url_ = server_.Url();
  const auto denied_before = serve_once(R"({"tempKey":"k","denyDate":"2017-09-14T01:21:33Z"})");
  ASSERT_FALSE(denied_before.has_value());
  EXPECT_EQ(denied_before.error().message(),
            "Cannot start because this probe have been denied from Nimbrel[2017-09-14 01:21:33 "
            "+0000 UTC]");
  EXPECT_FALSE(commons::IsTransient(denied_before.error()));

  Round denying;
  ASSERT_NO_FATAL_FAILURE(Open(denying, R"({"tempKey":"k"})", hooks));
  denying.conn->SendText(Notification("NoAuthProbeService.denyNoauthProbe", "[]"));
  ASSERT_EQ(denying.served.wait_for(5s), std::future_status::ready);
  const auto denied = denying.served.get();
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().message(), "This probe have been denied from Nimbrel");
  EXPECT_FALSE(commons::IsTransient(denied.error()));

  Round stopping;
  ASSERT_NO_FATAL_FAILURE(Open(stopping, R"({"tempKey":"k"})", hooks));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(stopping.handler->Shutdown(commons::Context::WithTimeout(2s)).has_value());
  const auto stopped = stopping.served.get();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "Shutting down");
  EXPECT_FALSE(commons::IsTransient(stopped.error()));

  // A registration whose key cannot be stored: noauthprobe.json became a
  // folder after the handler read it.
  std::filesystem::remove_all(File("noauthprobe.json"));
  auto handler = NewHandler(hooks);
  ASSERT_TRUE(handler.has_value());
  std::filesystem::remove(File("noauthprobe.json"));
  mkdir(File("noauthprobe.json").c_str(), 0755);
  auto served = ServeAsync(*handler);
  ASSERT_TRUE(server_.Accept());
  ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
  const auto unsaved = served.get();
  ASSERT_FALSE(unsaved.has_value());
  EXPECT_NE(unsaved.error().message().find("noauthprobe.json"), std::string::npos)
      << unsaved.error().message();
  EXPECT_FALSE(commons::IsTransient(unsaved.error()));
}

// With a holder in the hooks (reconnection on), what a save could not store
// is held for the next round: a key from a registration that could not be
// saved is used instead of registering again and stored before its dial; a
// save that still fails ends the round before dialling, as one to retry.
TEST_F(AuthTest, KeyThatCouldNotBeStoredIsHeldAndStoredByALaterRound) {
  WsTestServer server({.reply = [](const testsupport::HandshakeRequest&) {
    return testsupport::HandshakeReply{.headers = {{"Nimbrel-Set-NoAuth-ID", "key-42"}}};
  }});
  central_url_ = server.Url();
  const auto held = std::make_shared<commons::HeldState>();
  const commons::RoundHooks hooks{.end_on_loss = true, .held = held};
  // noauthprobe.json becomes a folder once the handler has read it.
  const auto unwritable = [&] {
    std::filesystem::remove_all(File("noauthprobe.json"));
    mkdir(File("noauthprobe.json").c_str(), 0755);
  };
  const auto writable = [&](const std::string& state) {
    std::filesystem::remove_all(File("noauthprobe.json"));
    std::ofstream(File("noauthprobe.json")) << state;
  };

  writable("{}");
  auto first = NewHandler(hooks);
  ASSERT_TRUE(first.has_value());
  unwritable();
  auto served = ServeAsync(*first);
  auto conn = server.Accept();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->request().Values("Nimbrel-NoAuth-Regist").size(), 1u);
  ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
  auto result = served.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message().find("noauthprobe.json"), std::string::npos);
  EXPECT_TRUE(commons::IsTransient(result.error()));
  EXPECT_EQ(held->Key(), "key-42");

  // Still not writable: the round ends before it dials.
  writable("{}");
  auto second = NewHandler(hooks);
  ASSERT_TRUE(second.has_value());
  unwritable();
  served = ServeAsync(*second);
  const bool ended = served.wait_for(5s) == std::future_status::ready;
  if (!ended) {
    EXPECT_TRUE((*second)->Shutdown(commons::Context::WithTimeout(2s)).has_value());
  }
  ASSERT_TRUE(ended) << "the round went on with a key it could not store";
  result = served.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(commons::IsTransient(result.error()));
  EXPECT_FALSE(server.Accept(300ms));
  EXPECT_EQ(held->Key(), "key-42");

  // Writable again: the held key wins over the document without one, is
  // stored, and the round reconnects with it.
  writable("{}");
  auto third = NewHandler(hooks);
  ASSERT_TRUE(third.has_value());
  served = ServeAsync(*third);
  conn = server.Accept();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->request().Values("Nimbrel-NoAuth-ID"), std::vector<std::string>{"key-42"});
  EXPECT_TRUE(conn->request().Values("Nimbrel-NoAuth-Regist").empty());
  EXPECT_EQ(Read(File("noauthprobe.json")), R"({"tempKey":"key-42"})");
  EXPECT_FALSE(held->Key().has_value());
  EXPECT_TRUE((*third)->Shutdown(commons::Context::WithTimeout(2s)).has_value());
  served.get();
}

// A held key wins only over a document that lacks one: a stored key stays,
// and a deny date refuses whatever is held. A missing document is made with
// the held key in it.
TEST_F(AuthTest, HeldKeyNeverWinsOverAStoredKeyOrADenyDate) {
  const auto held = std::make_shared<commons::HeldState>();
  const commons::RoundHooks hooks{.end_on_loss = true, .held = held};
  held->HoldKey("held");

  std::ofstream(File("noauthprobe.json")) << R"({"denyDate":"2017-09-14T01:21:33Z"})";
  auto denied = NewHandler(hooks);
  ASSERT_TRUE(denied.has_value());
  const auto refused = (*denied)->Serve();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message().rfind("Cannot start because this probe have been denied", 0),
            0u);
  EXPECT_EQ(Read(File("noauthprobe.json")), R"({"denyDate":"2017-09-14T01:21:33Z"})");
  EXPECT_FALSE(server_.Accept(200ms));

  Round stored;
  ASSERT_NO_FATAL_FAILURE(Open(stored, R"({"tempKey":"on-disk"})", hooks));
  EXPECT_EQ(stored.conn->request().Values("Nimbrel-NoAuth-ID"),
            std::vector<std::string>{"on-disk"});
  EXPECT_TRUE(stored.handler->Shutdown(commons::Context::WithTimeout(2s)).has_value());
  stored.served.get();

  std::filesystem::remove(File("noauthprobe.json"));
  auto made = NewHandler(hooks);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(Read(File("noauthprobe.json")), R"({"tempKey":"held"})");
  EXPECT_FALSE(held->Key().has_value());
}

// An acceptance whose probe.json cannot be written still ends Serve with
// success; with a holder its identifier is held for the round's probe
// connections, and a later acceptance that is written lets it go.
TEST_F(AuthTest, IdentifierThatCouldNotBeStoredIsHeld) {
  shared::logging::Capture capture;
  const auto held = std::make_shared<commons::HeldState>();
  const commons::RoundHooks hooks{.end_on_loss = true, .held = held};
  mkdir(File("probe.json").c_str(), 0755);
  Round round;
  ASSERT_NO_FATAL_FAILURE(Open(round, R"({"tempKey":"k"})", hooks));
  round.conn->SendText(Notification("NoAuthProbeService.acceptNoAuthProbe", R"(["id-1"])"));
  ASSERT_EQ(round.served.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(round.served.get().has_value());
  EXPECT_TRUE(capture.HasContaining(
      "error", "Auth: Saving of Probe config file[" + File("probe.json") + "] failed error["));
  EXPECT_EQ(held->Id(), "id-1");

  rmdir(File("probe.json").c_str());
  Round again;
  ASSERT_NO_FATAL_FAILURE(Open(again, R"({"tempKey":"k"})", hooks));
  again.conn->SendText(Notification("NoAuthProbeService.acceptNoAuthProbe", R"(["id-2"])"));
  ASSERT_EQ(again.served.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(again.served.get().has_value());
  EXPECT_EQ(Read(File("probe.json")), R"({"id":"id-2"})");
  EXPECT_FALSE(held->Id().has_value());
}

// A crash soon after the empty state was made (it is not synced) can leave
// noauthprobe.json with no bytes: that is the state not yet made, and the
// start makes it and registers. Any other undecodable document still fails.
TEST_F(AuthTest, StateFileWithoutBytesIsMadeAgain) {
  std::ofstream(File("noauthprobe.json"), std::ios::trunc).flush();
  Round round;
  auto handler = NewHandler();
  ASSERT_TRUE(handler.has_value()) << handler.error().message();
  EXPECT_EQ(Read(File("noauthprobe.json")), "{}");
  round.served = ServeAsync(*handler);
  round.conn = server_.Accept();
  ASSERT_TRUE(round.conn);
  EXPECT_EQ(round.conn->request().Values("Nimbrel-NoAuth-Regist").size(), 1u);
  EXPECT_TRUE((*handler)->Shutdown(commons::Context::WithTimeout(2s)).has_value());
  round.served.get();

  std::ofstream(File("noauthprobe.json"), std::ios::trunc) << " ";
  EXPECT_FALSE(NewHandler().has_value());
}

}  // namespace
}  // namespace auth
