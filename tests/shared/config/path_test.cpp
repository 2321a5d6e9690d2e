// Path resolution and the lexical path helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "scoped.h"
#include "scoped_env.h"
#include "shared/config/util.h"
#include "temp_dir.h"

namespace shared::config {
namespace {

using testing_support::ScopedCwd;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// Checks how configured paths become absolute, clean ones, and how the helpers judge extensions
// and file types. The first test pins the working directory and the variables, then sends a table
// of inputs through ABSPathify and compares the results as plain text. The second takes the
// working directory away to show which inputs depend on it. The helpers are checked last:
// Extension on names alone, Exists on real entries of a temporary directory.
TEST(ABSPathifyTest, WorkedExamples) {
  TempDir wd;  // stands in for the probe's working directory
  ScopedCwd cwd(wd.path());
  ScopedEnv home("HOME", "/home/ops");
  ScopedEnv data("DATA", "/var/lib/probe");
  ScopedEnv rel("REL", "conf");
  ScopedEnv nosuch("NOSUCH", std::nullopt);
  ScopedEnv confdir("CONFDIR", "/opt/conf");
  ScopedEnv unset("UNSETDIR", std::nullopt);
  // Needed for a/b/../../.., which goes down two levels and up three, ending one above the working
  // directory.
  const std::string parent = std::filesystem::path(wd.path()).parent_path().string();

  const struct {
    std::string in, want;
  } cases[] = {
      {"config.json", wd / "config.json"},
      {"./conf/../config.json", wd / "config.json"},
      {"/etc//probe/./config.json", "/etc/probe/config.json"},
      {"$HOME/probe.json", "/home/ops/probe.json"},
      {"$HOME", "/home/ops"},
      {"$HOMEDIR/x", "/home/opsDIR/x"},  // a plain prefix test
      {"$DATA/probe.json", "/var/lib/probe/probe.json"},
      {"$DATA/../x.json", "/var/lib/x.json"},
      {"$REL/x.json", wd / "conf/x.json"},
      {"$NOSUCH/probe.json", "/probe.json"},
      {".", wd.path()},
      {"", wd.path()},
      {"/../../etc/", "/etc"},
      {"a/b/../../..", parent},
      // No "/" after the name: the whole rest names the variable.
      {"$CONFDIR", "/opt/conf"},
      {"$UNSETDIR", wd.path()},
  };
  for (const auto& c : cases) {
    auto got = ABSPathify(c.in);
    // Stops before the result is dereferenced, since a failed one holds no path.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ABSPathifyTest, LostWorkingDirectoryIsAnError) {
  TempDir wd;
  const std::string gone = wd / "gone";
  ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
  ScopedCwd cwd(gone);
  // The process still stands in the removed directory, so asking for its path now fails.
  ASSERT_EQ(::rmdir(gone.c_str()), 0);

  auto rel = ABSPathify("config.json");
  ASSERT_FALSE(rel.has_value());
  EXPECT_NE(rel.error().message().find("getwd"), std::string::npos) << rel.error().message();
  // Absolute paths never need the working directory.
  EXPECT_EQ(ABSPathify("/etc/x").value(), "/etc/x");
}

TEST(ExtensionTest, LastDotOfLastElement) {
  EXPECT_EQ(Extension("/a/config.json"), ".json");
  EXPECT_EQ(Extension("config.JSON"), ".JSON");
  EXPECT_EQ(Extension("x.tar.gz"), ".gz");
  // The dot belongs to the directory probe.d, not to the last element, so there is no extension.
  EXPECT_EQ(Extension("/etc/probe.d/config"), "");
  EXPECT_EQ(Extension("noext"), "");
}

TEST(ExistsTest, OnlyRegularFilesLinksFollowed) {
  TempDir d;
  testing_support::WriteFile(d / "file", "x");
  ASSERT_EQ(::symlink((d / "file").c_str(), (d / "link").c_str()), 0);
  ASSERT_EQ(::symlink((d / "missing").c_str(), (d / "dangling").c_str()), 0);
  // A fifo can be found by name like a file, so this entry tells a test for regular files from one
  // for mere presence.
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((d / "dir").c_str(), 0700), 0);

  EXPECT_TRUE(Exists(d / "file"));
  EXPECT_TRUE(Exists(d / "link"));
  // The link itself is there, but following it leads to nothing.
  EXPECT_FALSE(Exists(d / "dangling"));
  EXPECT_FALSE(Exists(d / "fifo"));
  EXPECT_FALSE(Exists(d / "dir"));
  EXPECT_FALSE(Exists(d / "missing"));
  EXPECT_FALSE(Exists(""));
}

}  // namespace
}  // namespace shared::config
