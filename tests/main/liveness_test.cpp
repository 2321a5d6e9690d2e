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

#include "commons/duration.h"
#include "config/describe_records.h"
#include "scoped_env.h"
#include "shared/config/config.h"
#include "temp_dir.h"

namespace main_unit {
namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// What a dial gets, in words: "off", or "ping INTERVAL/TIMEOUT, handshake
// LIMIT"; an error as its message.
std::string Described(const commons::Result<central::client::websocket::Liveness>& outcome) {
  if (!outcome) return outcome.error().message();
  if (!outcome->keepalive && !outcome->handshake_timeout) return "off";
  std::string out;
  if (outcome->keepalive) {
    out += "ping " + commons::FormatDuration(outcome->keepalive->interval) + "/" +
           commons::FormatDuration(outcome->keepalive->timeout);
  }
  if (outcome->handshake_timeout) {
    out += ", handshake " + commons::FormatDuration(*outcome->handshake_timeout);
  }
  return out;
}

TEST(LivenessTest, FromTheDocumentAndTheEnvironment) {
  struct Case {
    const char* name;
    std::string keepalive;  // the "keepalive" member of "central", if any
    std::map<std::string, std::string> env;
    std::string want;  // Described(), or how the error starts
  };
  const Case cases[] = {
      {"absent", "", {}, "off"},
      {"off, with values", R"({"enabled":false,"interval":"5s","timeout":"2s"})", {}, "off"},
      {"on, the defaults", R"({"enabled":true})", {}, "ping 30s/10s, handshake 30s"},
      {"on, set",
       R"({"enabled":true,"interval":"1m","timeout":"1.5s","handshakeTimeout":"1s"})",
       {},
       "ping 1m0s/1.5s, handshake 1s"},
      {"key case folded",
       R"({"ENABLED":true,"Interval":"2s","handshaketimeout":"4s"})",
       {},
       "ping 2s/10s, handshake 4s"},
      {"environment without the record",
       "",
       {{"_CENTRAL_KEEPALIVE_ENABLED", "true"},
        {"_CENTRAL_KEEPALIVE_INTERVAL", "5s"},
        {"_CENTRAL_KEEPALIVE_TIMEOUT", "2s"},
        {"_CENTRAL_KEEPALIVE_HANDSHAKETIMEOUT", "3s"}},
       "ping 5s/2s, handshake 3s"},
      {"environment turns it off",
       R"({"enabled":true})",
       {{"_CENTRAL_KEEPALIVE_ENABLED", "false"}},
       "off"},
      {"not a duration",
       R"({"enabled":true,"interval":"soon"})",
       {},
       "json: time: invalid duration"},
      {"a number", R"({"enabled":true,"timeout":10})", {}, "json: "},
      {"environment, not a duration",
       R"({"enabled":true})",
       {{"_CENTRAL_KEEPALIVE_TIMEOUT", "fast"}},
       "yaml: time: invalid duration"},
      {"interval below 1s",
       R"({"enabled":true,"interval":"500ms"})",
       {},
       "keepalive interval[500ms] is below 1s"},
      {"below 1s while off",
       R"({"enabled":false,"timeout":"999ms"})",
       {},
       "keepalive timeout[999ms] is below 1s"},
      {"zero",
       R"({"enabled":true,"handshakeTimeout":"0s"})",
       {},
       "keepalive handshakeTimeout[0s] is below 1s"},
      {"environment below 1s",
       R"({"enabled":true})",
       {{"_CENTRAL_KEEPALIVE_HANDSHAKETIMEOUT", "100ms"}},
       "keepalive handshakeTimeout[100ms] is below 1s"},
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
    const auto outcome = [&]() -> commons::Result<central::client::websocket::Liveness> {
      if (auto st = shared::config::Load(loaded, {dir / "config.json"}); !st) {
        return std::unexpected(st.error());
      }
      return LivenessOf(loaded.Central.Keepalive);
    }();
    const std::string got = Described(outcome);
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.name << ": " << got;
    // A usable record is described whole.
    if (outcome) {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace main_unit
