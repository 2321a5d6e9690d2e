// The documents' paths in a configuration directory.
#include "config/agent_paths.h"

#include <gtest/gtest.h>

namespace config {
namespace {

// A slash is added only where the directory does not already end in one, so "/" gives
// "/config.json" and not "//config.json".
TEST(AgentPathsTest, DocumentsLieInTheDirectoryByPathRules) {
  struct Case {
    std::string dir;
    std::string config, noauth, probe, rejected;
  } cases[] = {
      {"/etc/probe", "/etc/probe/config.json", "/etc/probe/noauthprobe.json",
       "/etc/probe/probe.json", "/etc/probe/rejected.json"},
      {"/", "/config.json", "/noauthprobe.json", "/probe.json", "/rejected.json"},
      {"/etc/agent/", "/etc/agent/config.json", "/etc/agent/noauthprobe.json",
       "/etc/agent/probe.json", "/etc/agent/rejected.json"},
  };
  for (const auto& c : cases) {
    const AgentPaths paths = AgentPathsIn(c.dir);
    // The directory itself is kept as given: "/etc/agent/" does not lose its trailing slash,
    // although the joined paths show no doubled one.
    EXPECT_EQ(paths.configDir, c.dir);
    EXPECT_EQ(paths.config_path, c.config);
    EXPECT_EQ(paths.noAuthConfigPath, c.noauth);
    EXPECT_EQ(paths.probeConfigPath, c.probe);
    EXPECT_EQ(paths.rejected_key_path, c.rejected);
  }
}

}  // namespace
}  // namespace config
