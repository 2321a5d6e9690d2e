// The service controller's runner over small scripts on PATH: words without a
// shell, both streams and their bound, failures, and background children.
#include "main/service/command_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_host.h"
#include "temp_dir.h"

namespace main_unit::service {
namespace {

namespace fs = std::filesystem;

// Puts a directory of small scripts first on PATH for one test.
class ToolDir {
 public:
  // The directory goes ahead of the old PATH instead of replacing it, so an added tool wins over a
  // namesake while scripts can still find programs such as sleep.
  ToolDir() {
    const char* old = std::getenv("PATH");
    old_ = old ? old : "";
    ::setenv("PATH", (dir_.path() + ":" + old_).c_str(), 1);
  }
  // This body runs before dir_ is destroyed, so PATH stops naming the directory before dir_ goes
  // away.
  ~ToolDir() { ::setenv("PATH", old_.c_str(), 1); }
  // Here `testing` resolves to main_unit::service::testing, not to gtest's namespace. The file
  // must exist before its mode becomes 0700, whose execute bit exec needs.
  void Add(const std::string& name, const std::string& body) {
    testing::WriteFile(dir_ / name, "#!/bin/sh\n" + body);
    fs::permissions(dir_ / name, fs::perms::owner_all);
  }
  fs::path path() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_;
  std::string old_;
};

TEST(SystemRunner, ArgumentsAreSeparateWordsWithoutAShell) {
  ToolDir tools;
  tools.Add("echoargs", "for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n");
  // A shell would split the first word, expand $HOME, run ls and id, and drop the bare empty word.
  // Each must arrive literally, the last one as <>.
  auto out = NewSystemRunner()->Run("echoargs", {"a b", "$HOME", ";ls", "`id`", ""});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->exit_status, 0);
  EXPECT_EQ(out->output, "<a b>\n<$HOME>\n<;ls>\n<`id`>\n<>\n");
}

TEST(SystemRunner, ExitStatusAndBothStreams) {
  ToolDir tools;
  tools.Add("tool", "echo out; echo err >&2; exit 3\n");
  // $$ is the script's own pid, so it dies by signal 9 without an exit status, and the runner must
  // report 128 + 9 = 137.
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

TEST(SystemRunner, EachStreamIsBoundedToOneMebibyte) {
  ToolDir tools;
  tools.Add("flood",
            "/usr/bin/head -c 3000000 /dev/zero; /usr/bin/head -c 2000000 /dev/zero >&2\n");
  auto out = NewSystemRunner()->Run("flood", {});
  ASSERT_TRUE(out) << out.error().message();
  // The second head, writing 2000000 bytes to stderr, sets the script's status. Zero means it
  // could write everything, so the runner must keep reading past the 1048576 bytes it keeps.
  EXPECT_EQ(out->exit_status, 0);
  EXPECT_EQ(out->output.size(), std::size_t{1} << 20);
  EXPECT_EQ(out->errors.size(), std::size_t{1} << 20);
}

TEST(SystemRunner, FailuresAreReported) {
  ToolDir tools;
  // Executable but with no interpreter: exec itself fails.
  testing::WriteFile(tools.path() / "broken", "#!/nonexistent/interpreter\n");
  fs::permissions(tools.path() / "broken", fs::perms::owner_all);
  tools.Add("hang", "echo started; sleep 30\n");
  const struct {
    std::string program;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"nimbrel-no-such-tool",
       {"x"},
       "command [nimbrel-no-such-tool x] failed: nimbrel-no-such-tool not found in the search "
       "path"},
      {"broken", {"-a", "b"}, "command [broken -a b] failed: No such file or directory"},
      {"hang", {}, "command [hang] failed: did not end within 300 ms"},
  };
  for (const auto& c : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = NewSystemRunner(std::chrono::milliseconds(300))->Run(c.program, c.args);
    // Ten seconds is far above the 300 ms limit but below the 30 second sleep, so waiting for
    // "hang" to end by itself would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << c.program;
    ASSERT_FALSE(out) << c.program;
    EXPECT_EQ(out.error().message(), c.message);
  }
}

TEST(SystemRunner, BackgroundChildHoldingThePipeDoesNotDelayTheResult) {
  ToolDir tools;
  // The background sleep inherits stdout and keeps the pipe open for 5 seconds after the script
  // exits. A runner that waits for end of file would miss the 3 second bound below, and the 20
  // second limit is too long to cut the wait short.
  tools.Add("daemonize", "sleep 5 &\necho done\n");
  const auto t0 = std::chrono::steady_clock::now();
  auto out = NewSystemRunner(std::chrono::seconds(20))->Run("daemonize", {});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->output, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

}  // namespace
}  // namespace main_unit::service
