#include "auth/auth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "agent_fixture.h"
#include "child_process.h"
#include "shared/logging/capture.h"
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
    savedPath_ = getenv("PATH");
    testsupport::WriteLoopbackRoute(home_);
    setenv("PATH", (home_.Join("bin") + ":" + savedPath_).c_str(), 1);
    mkdir(home_.Join("conf").c_str(), 0755);
    central_url_ = server_.Url("/api");
  }
  void TearDown() override { setenv("PATH", savedPath_.c_str(), 1); }

  std::string Dir() const { return home_.Join("conf"); }
  std::string File(const std::string& name) const { return home_.Join("conf/" + name); }

  // A handler for Dir() that talks to `central_url_` with the test's API key.
  commons::Result<std::shared_ptr<AuthHandler>> NewHandler() const {
    return New(Dir(), central_url_, "test-api-key");
  }

  // Serves in the background; the future holds Serve's result.
  std::future<commons::Status> ServeAsync(std::shared_ptr<AuthHandler> handler) {
    return std::async(std::launch::async, [handler] { return handler->Serve(); });
  }

  TempDir home_;
  std::string savedPath_;
  WsTestServer server_;
  std::string central_url_;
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
  std::ofstream(File("noauthprobe.json")) << R"({"tempKey":"stored"})";
  shared::logging::Capture capture;
  auto handler = NewHandler();
  ASSERT_TRUE(handler.has_value());
  auto served = ServeAsync(*handler);
  auto conn = server_.Accept();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->request().Values("Nimbrel-NoAuth-ID"), std::vector<std::string>{"stored"});
  EXPECT_TRUE(conn->request().Values("Nimbrel-NoAuth-Regist").empty());
  for (int i = 0; i < 100 && !capture.HasContaining("debug", "Auth: Connect HTTP Status["); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(capture.Has("debug", "Auth: Connect HTTP Status[101 Switching Protocols]"));
  EXPECT_TRUE((*handler)->Shutdown(commons::Context::WithTimeout(2s)).has_value());
  auto result = served.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Shutting down");
  EXPECT_EQ(Read(File("noauthprobe.json")), R"({"tempKey":"stored"})");

  // An empty stored key counts as none: the next start registers, and a reply
  // without the key header stores the empty key.
  std::ofstream(File("noauthprobe.json"), std::ios::trunc) << R"({"tempKey":""})";
  auto again = NewHandler();
  ASSERT_TRUE(again.has_value());
  auto servedAgain = ServeAsync(*again);
  auto conn2 = server_.Accept();
  ASSERT_TRUE(conn2);
  EXPECT_EQ(conn2->request().Values("Nimbrel-NoAuth-Regist").size(), 1u);
  EXPECT_TRUE((*again)->Shutdown(commons::Context::WithTimeout(2s)).has_value());
  EXPECT_FALSE(servedAgain.get().has_value());
  EXPECT_EQ(Read(File("noauthprobe.json")), R"({"tempKey":""})");
}

TEST_F(AuthTest, DenialIsStoredAndRefusesTheNextServe) {
  std::ofstream(File("noauthprobe.json")) << R"({"tempKey":"k"})";
  auto handler = NewHandler();
  ASSERT_TRUE(handler.has_value());
  auto served = ServeAsync(*handler);
  auto conn = server_.Accept();
  ASSERT_TRUE(conn);
  conn->SendText(Notification("NoAuthProbeService.denyNoauthProbe", "null"));
  ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
  auto result = served.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "This probe have been denied from Nimbrel");
  const std::string stored = Read(File("noauthprobe.json"));
  EXPECT_TRUE(std::regex_match(stored, std::regex(R"(\{"tempKey":"k","denyDate":"[^"]+"\})")))
      << stored;
  // Shutdown after Serve has returned succeeds at once.
  EXPECT_TRUE((*handler)->Shutdown(commons::Context::WithTimeout(1ms)).has_value());

  auto next = NewHandler();
  ASSERT_TRUE(next.has_value());
  auto refused = (*next)->Serve();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message().rfind(
                "Cannot start because this probe have been denied from Nimbrel[", 0),
            0u)
      << refused.error().message();
  EXPECT_FALSE(server_.Accept(200ms)) << "no connection may be opened";
}

TEST_F(AuthTest, LateOutcomesAreSavedAndNeverBlockTheReader) {
  std::ofstream(File("noauthprobe.json")) << R"({"tempKey":"k"})";
  shared::logging::Capture capture;
  auto handler = NewHandler();
  ASSERT_TRUE(handler.has_value());
  auto served = ServeAsync(*handler);
  auto conn = server_.Accept();
  ASSERT_TRUE(conn);
  // Without an identifier the acceptance is reported and nothing is written.
  conn->SendText(Notification("NoAuthProbeService.acceptNoAuthProbe", "[]"));
  EXPECT_EQ(served.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(access(File("probe.json").c_str(), F_OK), -1);
  EXPECT_TRUE(capture.HasContaining("error", "without a probe identifier"));

  conn->SendText(Notification("NoAuthProbeService.acceptNoAuthProbe", R"(["first"])"));
  ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(served.get().has_value());
  // Serve has returned: a later denial and acceptance are still saved, and the
  // reader goes on at once to the next message.
  conn->SendText(Notification("NoAuthProbeService.denyNoauthProbe", "[]"));
  conn->SendText(Notification("NoAuthProbeService.acceptNoAuthProbe", R"(["second"])"));
  for (int i = 0; i < 200 && Read(File("probe.json")) != R"({"id":"second"})"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(Read(File("probe.json")), R"({"id":"second"})");
  EXPECT_NE(Read(File("noauthprobe.json")).find("\"denyDate\""), std::string::npos);
}

TEST_F(AuthTest, UndecodableProbeJsonIsReportedAndRewritten) {
  std::ofstream(File("noauthprobe.json")) << R"({"tempKey":"k"})";
  std::ofstream(File("probe.json")) << "{broken";
  shared::logging::Capture capture;
  auto handler = NewHandler();
  ASSERT_TRUE(handler.has_value());
  auto served = ServeAsync(*handler);
  auto conn = server_.Accept();
  ASSERT_TRUE(conn);
  conn->SendText(Notification("NoAuthProbeService.acceptNoAuthProbe", R"(["id-9"])"));
  ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
  const auto result = served.get();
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
  std::ofstream(File("noauthprobe.json")) << R"({"tempKey":"k"})";
  auto handler = NewHandler();
  ASSERT_TRUE(handler.has_value());
  auto served = ServeAsync(*handler);
  auto conn = holding.Accept();
  ASSERT_TRUE(conn);
  const auto start = std::chrono::steady_clock::now();
  auto stopped = (*handler)->Shutdown(commons::Context::WithTimeout(300ms));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().Is(commons::ErrDeadlineExceeded()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // The request stays held: once the handshake completes, Serve takes it.
  conn->AnswerHandshake();
  ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
  auto result = served.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Shutting down");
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

}  // namespace
}  // namespace auth
