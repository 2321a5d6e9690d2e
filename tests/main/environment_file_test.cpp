// The package's environment file (packaging/nimbrel-probe.default): every
// variable it shows is one the agent reads, under the very name the field
// pass derives, and its example value is one the agent accepts.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/describe_records.h"
#include "main/backoff.h"
#include "main/liveness.h"
#include "scoped_env.h"
#include "shared/config/config.h"

namespace main_unit {
namespace {

using testsupport::ScopedEnv;

// The commented assignments "#NAME=VALUE" that the file shows.
std::vector<std::pair<std::string, std::string>> Shown() {
  std::ifstream in(NIMBREL_ENVIRONMENT_FILE);
  EXPECT_TRUE(in.good()) << NIMBREL_ENVIRONMENT_FILE;
  const std::regex assignment("#([A-Za-z_][A-Za-z0-9_]*)=(.*)");
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, assignment)) out.emplace_back(m[1], m[2]);
  }
  return out;
}

// The main configuration as the agent loads it, with no document (so the
// environment alone sets it), its settings checked as main checks them; the
// record as JSON.
struct Loaded {
  std::optional<std::string> error;
  std::string json;
};
Loaded Load() {
  config::AllConfig record;
  if (auto st = shared::config::Load(record, {}); !st) return {st.error().message(), ""};
  if (auto st = ReconnectSettingsOf(record.Central.Reconnect); !st) {
    return {st.error().message(), ""};
  }
  if (auto st = LivenessOf(record.Central.Keepalive); !st) return {st.error().message(), ""};
  auto json = shared::config::marshal(shared::config::MakeTarget(record), ".json");
  return {std::nullopt, json ? *json : ""};
}

TEST(EnvironmentFileTest, ShowsTheOverridesTheOperatorsNeed) {
  std::vector<std::string> names;
  for (const auto& [name, value] : Shown()) names.push_back(name);
  for (const char* want :
       {"_CENTRAL_URL", "_DOMAIN_APIKEY", "_CENTRAL_RECONNECT_ENABLED",
        "_CENTRAL_RECONNECT_MAXDELAY", "_CENTRAL_KEEPALIVE_ENABLED", "_CENTRAL_KEEPALIVE_INTERVAL",
        "_CENTRAL_KEEPALIVE_TIMEOUT", "_CENTRAL_KEEPALIVE_HANDSHAKETIMEOUT"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
}

TEST(EnvironmentFileTest, EveryVariableShownTakesEffect) {
  ScopedEnv no_prefix("CONFIG_ENV_PREFIX", std::nullopt);
  const Loaded plain = Load();
  ASSERT_FALSE(plain.error) << *plain.error;
  const auto shown = Shown();
  ASSERT_FALSE(shown.empty());
  for (const auto& [name, value] : shown) {
    // systemd would pass quotes and blanks on in ways a reader of the file
    // does not expect; the examples need neither.
    EXPECT_EQ(value.find_first_of("\"' \t"), std::string::npos) << name;
    if (name[0] != '_') {
      // Not a field of config.json: OpenSSL's own variables.
      EXPECT_TRUE(name == X509_get_default_cert_file_env() ||
                  name == X509_get_default_cert_dir_env())
          << name;
      continue;
    }
    {
      // A value that is no YAML at all fails the start: the agent reads
      // the variable under this name.
      ScopedEnv broken(name, "[");
      EXPECT_TRUE(Load().error.has_value()) << name << " is not read";
    }
    ScopedEnv example(name, value);
    const Loaded set = Load();
    ASSERT_FALSE(set.error) << name << "=" << value << ": " << *set.error;
    EXPECT_NE(set.json, plain.json) << name << "=" << value << " changes nothing";
  }
}

}  // namespace
}  // namespace main_unit
