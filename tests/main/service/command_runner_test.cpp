#include "main/service/command_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fake_host.h"

namespace main_unit::service {
namespace {

namespace fs = std::filesystem;

// Puts a directory of small scripts first on PATH for one test.
class ToolDir {
 public:
  ToolDir() {
    const char* old = std::getenv("PATH");
    old_ = old ? old : "";
    ::setenv("PATH", (dir_.path().string() + ":" + old_).c_str(), 1);
  }
  ~ToolDir() { ::setenv("PATH", old_.c_str(), 1); }
  void Add(const std::string& name, const std::string& body) {
    testing::WriteFile(dir_.path() / name, "#!/bin/sh\n" + body);
    fs::permissions(dir_.path() / name, fs::perms::owner_all);
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
  std::string old_;
};

TEST(SystemRunner, ArgumentsAreSeparateWordsWithoutAShell) {
  ToolDir tools;
  tools.Add("echoargs", "for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n");
  auto out = NewSystemRunner()->Run("echoargs", {"a b", "$HOME", ";ls", "`id`", ""});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->exit_status, 0);
  EXPECT_EQ(out->output, "<a b>\n<$HOME>\n<;ls>\n<`id`>\n<>\n");
}

TEST(SystemRunner, ExitStatusAndBothStreams) {
  ToolDir tools;
  tools.Add("tool", "echo out; echo err >&2; exit 3\n");
  tools.Add("killed", "kill -9 $$\n");
  auto out = NewSystemRunner()->Run("tool", {});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->exit_status, 3);
  EXPECT_EQ(out->output, "out\n");
  EXPECT_EQ(out->errors, "err\n");
  auto killed = NewSystemRunner()->Run("killed", {});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exit_status, 128 + 9);
}

TEST(SystemRunner, MissingOrUnrunnableProgramIsAnError) {
  ToolDir tools;
  // Executable but with no interpreter: exec itself fails.
  testing::WriteFile(tools.path() / "broken", "#!/nonexistent/interpreter\n");
  fs::permissions(tools.path() / "broken", fs::perms::owner_all);
  auto missing = NewSystemRunner()->Run("nimbrel-no-such-tool", {"x"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("nimbrel-no-such-tool"), std::string::npos);
  auto broken = NewSystemRunner()->Run("broken", {});
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message().find("No such file or directory"), std::string::npos)
      << broken.error().message();
}

TEST(SystemRunner, HangingProgramIsKilledAtTheLimit) {
  ToolDir tools;
  tools.Add("hang", "echo started; sleep 30\n");
  const auto t0 = std::chrono::steady_clock::now();
  auto out = NewSystemRunner(std::chrono::milliseconds(300))->Run("hang", {});
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("did not end within 300 ms"), std::string::npos)
      << out.error().message();
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(SystemRunner, EndlessOutputIsBoundedAndStillTimesOut) {
  ToolDir tools;
  tools.Add("flood", "exec yes\n");
  auto out = NewSystemRunner(std::chrono::milliseconds(300))->Run("flood", {});
  ASSERT_FALSE(out);
}

TEST(SystemRunner, BackgroundChildHoldingThePipeDoesNotDelayTheResult) {
  ToolDir tools;
  tools.Add("daemonize", "sleep 5 &\necho done\n");
  const auto t0 = std::chrono::steady_clock::now();
  auto out = NewSystemRunner(std::chrono::seconds(20))->Run("daemonize", {});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->output, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

TEST(SystemRunner, ProgramClosingItsOutputThenHangingStillTimesOut) {
  ToolDir tools;
  tools.Add("quiet", "exec >&- 2>&-\nsleep 30\n");
  auto out = NewSystemRunner(std::chrono::milliseconds(300))->Run("quiet", {});
  ASSERT_FALSE(out);
}

TEST(LookPath, FirstExecutableRegularFileAlongThePath) {
  testing::TempDir dir;
  const fs::path a = dir.path() / "a", b = dir.path() / "b", c = dir.path() / "c";
  testing::WriteFile(a / "tool", "");  // not executable
  fs::create_directories(b / "tool");  // a directory
  testing::WriteFile(c / "tool", "");
  fs::permissions(c / "tool", fs::perms::owner_exec | fs::perms::owner_read);
  const std::string path = a.string() + ":" + b.string() + ":" + c.string();
  EXPECT_EQ(LookPath("tool", path), (c / "tool").string());
  EXPECT_EQ(LookPath("other", path), std::nullopt);
  EXPECT_EQ(LookPath("", path), std::nullopt);
  EXPECT_EQ(LookPath((c / "tool").string(), ""), (c / "tool").string());
}

}  // namespace
}  // namespace main_unit::service
