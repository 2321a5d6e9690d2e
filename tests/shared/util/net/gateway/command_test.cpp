// The gateway's front end to the process runner: its texts and choices. How
// programs are run is tested with the runner in commons.
#include "shared/util/net/gateway/command.h"

#include <gtest/gtest.h>

#include <chrono>

#include "commons/context.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace shared::util::net::gateway {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// Runs small shell scripts through RunCommand as real programs and compares the text or error
// message that comes back. Each test writes its scripts into the fixture's temporary directory,
// which is on PATH, and then mostly starts them by bare name. PATH begins with a directory that
// does not exist and an empty entry, so the lookup has to get past both.
class CommandTest : public ::testing::Test {
 protected:
  TempDir tools_;
  // Built from tools_, so it must stay declared after it.
  ScopedEnv path_{"PATH", "/nonexistent::" + tools_.path()};
};

TEST_F(CommandTest, ArgumentsAndEnvironmentReachTheProgram) {
  ScopedEnv env("LC_ALL", "de_DE.UTF-8");
  // Brackets around each argument make an empty one visible as [] and would show "a b" as two
  // pairs if it were split.
  tools_.Script("show", "printf '%s;' \"$LC_ALL\"; for a in \"$@\"; do printf '[%s]' \"$a\"; done");
  const auto out = RunCommand(
      {.program = "show", .args = {"a b", "$HOME;echo no", ""}, .env = {{"LC_ALL", "C"}}});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // C replaces the inherited de_DE.UTF-8, and $HOME;echo no comes back literally because no shell
  // reads the arguments.
  EXPECT_EQ(*out, "C;[a b][$HOME;echo no][]");
}

TEST_F(CommandTest, StandardErrorInterleavedOrDropped) {
  tools_.Script("both", "echo a; echo b >&2; echo c");
  EXPECT_EQ(RunCommand({.program = "both"}).value(), "a\nb\nc\n");
  EXPECT_EQ(RunCommand({.program = "both", .combine_stderr = false}).value(), "a\nc\n");
}

TEST_F(CommandTest, OutputIsReadToItsEnd) {
  // Like a pipe read to its end: what the tool left running still writes.
  tools_.Script("early", "(/bin/sleep 0.2; echo late) & echo early");
  EXPECT_EQ(RunCommand({.program = "early"}).value(), "early\nlate\n");
}

TEST_F(CommandTest, FailuresAreReported) {
  tools_.Script("fail", "echo partial; exit 3");
  tools_.Script("die", "kill -9 $$");
  tools_.Write("plain", "not executable");
  // The mode lets the lookup find this script; starting it then fails because its interpreter does
  // not exist.
  tools_.Write("broken", "#!/nonexistent/interpreter\n", 0755);
  EXPECT_EQ(RunCommand({.program = "fail"}).error().message(), "exit status 3");
  EXPECT_EQ(RunCommand({.program = "die"}).error().message(), "signal: killed");
  EXPECT_EQ(RunCommand({.program = "plain"}).error().message(),
            "exec: \"plain\": executable file not found in $PATH");
  EXPECT_EQ(RunCommand({.program = "missing"}).error().message(),
            "exec: \"missing\": executable file not found in $PATH");
  EXPECT_EQ(RunCommand({.program = ""}).error().message(),
            "exec: \"\": executable file not found in $PATH");
  // A name with a slash skips the PATH lookup, so the error comes from starting the program.
  EXPECT_EQ(RunCommand({.program = tools_ / "missing"}).error().message(),
            "fork/exec " + (tools_ / "missing") + ": No such file or directory");
  EXPECT_EQ(RunCommand({.program = "broken"}).error().message(),
            "fork/exec " + (tools_ / "broken") + ": No such file or directory");
  // A full path is used as given, without PATH.
  EXPECT_EQ(RunCommand({.program = tools_ / "fail"}).error().message(), "exit status 3");
}

TEST_F(CommandTest, TimeLimitIsTheDeadlineError) {
  tools_.Script("slow", "echo started; /bin/sleep 30");
  const auto out = RunCommand({.program = "slow", .timeout = std::chrono::milliseconds(200)});
  // The text printed before the limit does not turn the result into a success.
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(commons::ErrDeadlineExceeded()));
  EXPECT_EQ(out.error().message(), commons::ErrDeadlineExceeded().message());

  tools_.Script("quick", "echo done");
  EXPECT_EQ(RunCommand({.program = "quick", .timeout = std::chrono::seconds(5)}).value(), "done\n");
}

}  // namespace
}  // namespace shared::util::net::gateway
