// The "keepalive" record from config.json and the environment to what every
// dial gets: nothing while it is off, the defaults or the set values while
// it is on, and a stop for a value that does not decode or is below 1s.
#include "main/liveness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/describe_records.h"
#include "scoped_env.h"
#include "shared/config/config.h"
#include "temp_dir.h"

namespace main_unit {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testsupport::ScopedEnv;
using testsupport::TempDir;

TEST(LivenessTest, FromTheDocumentAndTheEnvironment) {
  struct Case {
    const char* name;
    std::string keepalive;  // the "keepalive" member of "central", if any
    std::map<std::string, std::string> env;
    std::string error;  // how the message starts; empty for a usable record
    std::optional<nanoseconds> interval, timeout, handshake;
  };
  const Case cases[] = {
      {"absent", "", {}, "", {}, {}, {}},
      {"off, with values", R"({"enabled":false,"interval":"5s","timeout":"2s"})", {}, "", {}, {},
       {}},
      {"on, the defaults", R"({"enabled":true})", {}, "", 30s, 10s, 30s},
      {"on, set",
       R"({"enabled":true,"interval":"1m","timeout":"1.5s","handshakeTimeout":"1s"})",
       {},
       "",
       60s,
       1500ms,
       1s},
      {"key case folded", R"({"ENABLED":true,"Interval":"2s","handshaketimeout":"4s"})", {}, "",
       2s, 10s, 4s},
      {"environment without the record",
       "",
       {{"_CENTRAL_KEEPALIVE_ENABLED", "true"},
        {"_CENTRAL_KEEPALIVE_INTERVAL", "5s"},
        {"_CENTRAL_KEEPALIVE_TIMEOUT", "2s"},
        {"_CENTRAL_KEEPALIVE_HANDSHAKETIMEOUT", "3s"}},
       "",
       5s,
       2s,
       3s},
      {"environment turns it off",
       R"({"enabled":true})",
       {{"_CENTRAL_KEEPALIVE_ENABLED", "false"}},
       "",
       {},
       {},
       {}},
      {"not a duration", R"({"enabled":true,"interval":"soon"})", {}, "json: time: invalid duration",
       {}, {}, {}},
      {"a number", R"({"enabled":true,"timeout":10})", {}, "json: ", {}, {}, {}},
      {"environment, not a duration",
       R"({"enabled":true})",
       {{"_CENTRAL_KEEPALIVE_TIMEOUT", "fast"}},
       "yaml: time: invalid duration",
       {},
       {},
       {}},
      {"interval below 1s", R"({"enabled":true,"interval":"500ms"})", {},
       "keepalive interval[500ms] is below 1s", {}, {}, {}},
      {"below 1s while off", R"({"enabled":false,"timeout":"999ms"})", {},
       "keepalive timeout[999ms] is below 1s", {}, {}, {}},
      {"zero", R"({"enabled":true,"handshakeTimeout":"0s"})", {},
       "keepalive handshakeTimeout[0s] is below 1s", {}, {}, {}},
      {"environment below 1s",
       R"({"enabled":true})",
       {{"_CENTRAL_KEEPALIVE_HANDSHAKETIMEOUT", "100ms"}},
       "keepalive handshakeTimeout[100ms] is below 1s",
       {},
       {},
       {}},
  };
  TempDir dir;
  ScopedEnv prefix("CONFIG_ENV_PREFIX", std::nullopt);
  for (const Case& c : cases) {
    dir.Write("config.json", R"({"central":{"url":"ws://c")" +
                                 (c.keepalive.empty() ? "" : ",\"keepalive\":" + c.keepalive) +
                                 "}}");
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    config::AllConfig loaded;
    auto outcome = [&]() -> commons::Result<central::client::websocket::Liveness> {
      if (auto st = shared::config::Load(loaded, {dir / "config.json"}); !st) {
        return std::unexpected(st.error());
      }
      return LivenessOf(loaded.Central.Keepalive);
    }();
    if (!c.error.empty()) {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error().message().rfind(c.error, 0), 0u)
          << c.name << ": " << outcome.error().message();
      continue;
    }
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().message();
    EXPECT_EQ(outcome->keepalive.has_value(), c.interval.has_value()) << c.name;
    if (outcome->keepalive && c.interval) {
      EXPECT_EQ(outcome->keepalive->interval, *c.interval) << c.name;
      EXPECT_EQ(outcome->keepalive->timeout, *c.timeout) << c.name;
    }
    EXPECT_EQ(outcome->handshake_timeout, c.handshake) << c.name;
  }
}

}  // namespace
}  // namespace main_unit
