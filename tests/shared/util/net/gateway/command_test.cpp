#include "shared/util/net/gateway/command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "commons/context.h"
#include "tool_fixture.h"

namespace shared::util::net::gateway {
namespace {

using nimbrel::testing::ScopedEnv;
using nimbrel::testing::TempDir;

class CommandTest : public ::testing::Test {
 protected:
  TempDir tools_;
  ScopedEnv path_{"PATH", "/nonexistent::" + tools_.path().string()};
};

TEST_F(CommandTest, ArgumentsAreNotInterpretedByAShell) {
  tools_.Script("show", "for a in \"$@\"; do printf '[%s]' \"$a\"; done");
  const auto out = RunCommand({.program = "show", .args = {"a b", "$HOME;echo no", ""}});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "[a b][$HOME;echo no][]");
}

TEST_F(CommandTest, StandardErrorInterleavedOrDropped) {
  tools_.Script("both", "echo a; echo b >&2; echo c");
  EXPECT_EQ(RunCommand({.program = "both"}).value(), "a\nb\nc\n");
  EXPECT_EQ(RunCommand({.program = "both", .combine_stderr = false}).value(), "a\nc\n");
}

TEST_F(CommandTest, EnvironmentOverridesReplaceOrAdd) {
  ScopedEnv env;
  env.Set("LC_ALL", "de_DE.UTF-8");
  env.Set("NIMBREL_KEPT", "kept");
  env.Set("NIMBREL_ADDED", std::nullopt);
  tools_.Script("env-show", "printf '%s|%s|%s' \"$LC_ALL\" \"$NIMBREL_KEPT\" \"$NIMBREL_ADDED\"");
  const auto out =
      RunCommand({.program = "env-show", .env = {{"LC_ALL", "C"}, {"NIMBREL_ADDED", "new"}}});
  EXPECT_EQ(out.value(), "C|kept|new");
  EXPECT_STREQ(::getenv("LC_ALL"), "de_DE.UTF-8");  // the process itself is untouched
}

TEST_F(CommandTest, BytesArePassedThroughUnchanged) {
  tools_.Script("bin", "printf '\\377\\000\\200x'");
  EXPECT_EQ(RunCommand({.program = "bin"}).value(), std::string("\xff\0\x80x", 4));
}

TEST_F(CommandTest, FailuresAreReported) {
  tools_.Script("fail", "echo partial; exit 3");
  tools_.Script("die", "kill -9 $$");
  tools_.Write("plain", "not executable");
  EXPECT_EQ(RunCommand({.program = "fail"}).error().message(), "exit status 3");
  EXPECT_EQ(RunCommand({.program = "die"}).error().message(), "signal: killed");
  EXPECT_EQ(RunCommand({.program = "plain"}).error().message(),
            "exec: \"plain\": executable file not found in $PATH");
  EXPECT_EQ(RunCommand({.program = "missing"}).error().message(),
            "exec: \"missing\": executable file not found in $PATH");
  EXPECT_EQ(RunCommand({.program = tools_ / "missing"}).error().message(),
            "fork/exec " + (tools_ / "missing") + ": No such file or directory");
  // A full path is used as given, without PATH.
  EXPECT_EQ(RunCommand({.program = tools_ / "fail"}).error().message(), "exit status 3");
}

TEST_F(CommandTest, TimeLimitKillsTheWholeGroup) {
  // The grandchild keeps the output pipe open; only killing the group ends it.
  tools_.Script("slow", "echo started; /bin/sleep 30 & /bin/sleep 30");
  const auto start = std::chrono::steady_clock::now();
  const auto out = RunCommand({.program = "slow", .timeout = std::chrono::milliseconds(200)});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(commons::ErrDeadlineExceeded()));
  EXPECT_LT(took, std::chrono::seconds(5));

  // Closing the output early does not escape the limit.
  tools_.Script("closer", "exec >/dev/null 2>&1; /bin/sleep 30");
  EXPECT_TRUE(RunCommand({.program = "closer", .timeout = std::chrono::milliseconds(200)})
                  .error()
                  .Is(commons::ErrDeadlineExceeded()));

  tools_.Script("quick", "echo done");
  EXPECT_EQ(RunCommand({.program = "quick", .timeout = std::chrono::seconds(5)}).value(), "done\n");
}

TEST_F(CommandTest, StandardInputIsEmpty) {
  tools_.Script("reader", "/bin/cat; echo end");
  EXPECT_EQ(RunCommand({.program = "reader"}).value(), "end\n");
}

TEST_F(CommandTest, ChildSeesOnlyTheStandardStreams) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaked, 3);
  const auto out = RunCommand({.program = "/bin/ls", .args = {"/proc/self/fd"}});
  ::close(leaked);
  EXPECT_EQ(out.value(), "0\n1\n2\n3\n");  // 3 is the folder ls reads
}

}  // namespace
}  // namespace shared::util::net::gateway
