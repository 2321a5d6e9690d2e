// The lifecycle as a real process (lifecycle_helper): each termination signal,
// the shutdown deadline, and the hand-over from admission to the probe
// connections.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "child_process.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;

std::string Helper() { return LIFECYCLE_HELPER; }

// The helper runs in a directory whose logging.json sends console lines to
// standard error.
testsupport::ChildOptions InHome() {
  static testsupport::TempDir home;
  static bool written = false;
  if (!written) {
    home.Write("logging.json",
               R"({"level":"debug","encoding":"console","encoderConfig":{"messageKey":"msg",)"
               R"("levelKey":"level","levelEncoder":"capital"},"outputPaths":["stderr"]})");
    written = true;
  }
  testsupport::ChildOptions options;
  options.cwd = home.path();
  return options;
}

struct SignalCase {
  int sig;
  const char* name;
};

class LifecycleSignalTest : public ::testing::TestWithParam<SignalCase> {};

// A handler that stops when asked: every termination signal ends the process
// at once with status 0 and no error line.
TEST_P(LifecycleSignalTest, StopsHandlerAndExitsZero) {
  Child child({Helper(), "stops"}, InHome());
  ASSERT_TRUE(child.WaitForOutput("admission serving", 5s));
  const auto start = std::chrono::steady_clock::now();
  child.Signal(GetParam().sig);
  const auto st = child.Wait(5s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(Child::ExitCode(*st), 0) << child.Error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_NE(child.Output().find("ended"), std::string::npos);
  EXPECT_EQ(child.Error().find("Probe: status[] error"), std::string::npos) << child.Error();
}

INSTANTIATE_TEST_SUITE_P(Signals, LifecycleSignalTest,
                         ::testing::Values(SignalCase{SIGHUP, "HUP"}, SignalCase{SIGINT, "INT"},
                                           SignalCase{SIGTERM, "TERM"},
                                           SignalCase{SIGQUIT, "QUIT"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LifecycleTest, FailingAdmissionLeavesProcessIdleUntilSignal) {
  Child child({Helper(), "fails"}, InHome());
  ASSERT_TRUE(child.WaitForError("Probe: Authenticator error: admission failed", 5s))
      << child.Error();
  EXPECT_FALSE(child.Wait(300ms).has_value()) << "the process must stay up";
  child.Signal(SIGTERM);
  const auto st = child.Wait(3s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(Child::ExitCode(*st), 0);
  EXPECT_EQ(child.Error().find("Probe: status[] error"), std::string::npos);
}

TEST(LifecycleTest, HandlerThatNeverStopsEndsAtTheDeadline) {
  Child child({Helper(), "never"}, InHome());
  ASSERT_TRUE(child.WaitForOutput("admission serving", 5s));
  const auto start = std::chrono::steady_clock::now();
  child.Signal(SIGTERM);
  // A second signal during the shutdown neither ends the process early nor
  // starts anything.
  std::this_thread::sleep_for(200ms);
  child.Signal(SIGINT);
  child.Signal(SIGTERM);
  const auto st = child.Wait(10s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(Child::ExitCode(*st), 0);
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 6500ms);
  EXPECT_NE(child.Error().find("Probe: status[] error: context deadline exceeded"),
            std::string::npos)
      << child.Error();
}

TEST(LifecycleTest, ProbeConnectionsReplaceTheAdmissionHandler) {
  Child child({Helper(), "probe-stops"}, InHome());
  ASSERT_TRUE(child.WaitForOutput("probe serving", 5s)) << child.Output() << child.Error();
  child.Signal(SIGTERM);
  const auto st = child.Wait(3s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(Child::ExitCode(*st), 0);
  EXPECT_EQ(child.Error().find("Probe: status[] error"), std::string::npos) << child.Error();
}

TEST(LifecycleTest, ProbeCreationFailureEmptiesTheSlot) {
  Child child({Helper(), "probe-fails"}, InHome());
  ASSERT_TRUE(child.WaitForError("Probe: error: probe.json is broken", 5s)) << child.Error();
  child.Signal(SIGTERM);
  const auto st = child.Wait(2s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(Child::ExitCode(*st), 0);
  EXPECT_EQ(child.Error().find("Probe: status[] error"), std::string::npos) << child.Error();
}

TEST(LifecycleTest, AllocationFailureEndsOnlyTheBackgroundTask) {
  Child child({Helper(), "probe-out-of-memory"}, InHome());
  ASSERT_TRUE(child.WaitForError("Probe: error: out of memory", 5s)) << child.Error();
  EXPECT_FALSE(child.Wait(300ms).has_value()) << "the process must stay up";
  child.Signal(SIGTERM);
  const auto st = child.Wait(3s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(Child::ExitCode(*st), 0) << child.Error();
}

TEST(LifecycleTest, SignalDuringStartUpHasItsDefaultEffect) {
  Child child({Helper(), "early"}, InHome());
  ASSERT_TRUE(child.WaitForOutput("starting", 5s));
  child.Signal(SIGTERM);
  const auto st = child.Wait(3s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFSIGNALED(*st));
  EXPECT_EQ(WTERMSIG(*st), SIGTERM);
}

}  // namespace
