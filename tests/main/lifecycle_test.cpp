// The lifecycle as a real process (lifecycle_helper): each termination signal,
// the shutdown deadline, and the hand-over from admission to the probe
// connections.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "notify_sink.h"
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

// The beats a run sent, as the gaps between them.
std::vector<std::chrono::milliseconds> BeatGaps(const testsupport::NotifySink& sink) {
  std::vector<std::chrono::milliseconds> gaps;
  std::optional<std::chrono::steady_clock::time_point> last;
  for (const auto& n : sink.All()) {
    if (n.message != "WATCHDOG=1") continue;
    if (last) gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(n.at - *last));
    last = n.at;
  }
  return gaps;
}

testsupport::ChildOptions Notified(const testsupport::NotifySink& sink, const char* usec) {
  auto options = InHome();
  options.env = {{"NOTIFY_SOCKET", sink.address()}, {"WATCHDOG_USEC", usec}};
  return options;
}

// Ready once the background task runs, a beat every half period while the
// handler waits for its verdict, and the stop.
TEST(LifecycleTest, ToldTheServiceManagerReadyBeatsAndStopping) {
  testsupport::NotifySink sink;
  Child child({Helper(), "notify"}, Notified(sink, "100000"));
  ASSERT_TRUE(child.WaitForOutput("admission serving", 5s));
  std::this_thread::sleep_for(600ms);
  child.Signal(SIGTERM);
  const auto st = child.Wait(3s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(Child::ExitCode(*st), 0) << child.Error();

  const auto messages = sink.Messages();
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front(), "READY=1");
  EXPECT_EQ(messages.back(), "STOPPING=1");
  const auto gaps = BeatGaps(sink);
  ASSERT_GE(gaps.size(), 8u) << testing::PrintToString(messages);
  for (const auto gap : gaps) {
    EXPECT_GE(gap, 45ms);
    EXPECT_LE(gap, 150ms);
  }
  EXPECT_EQ(child.Error().find("watchdog"), std::string::npos) << child.Error();
}

// A background task stuck in a step for longer than the period stops the
// beats, and the log says which task it is.
TEST(LifecycleTest, HungBackgroundTaskStopsTheBeats) {
  testsupport::NotifySink sink;
  Child child({Helper(), "notify-hangs"}, Notified(sink, "100000"));
  ASSERT_TRUE(child.WaitForOutput("admission hanging", 5s));
  const auto hung = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      child.WaitForError("Probe: background task has not answered for 100ms, watchdog stopped", 2s))
      << child.Error();
  std::this_thread::sleep_for(500ms);
  child.Signal(SIGTERM);
  ASSERT_TRUE(child.Wait(3s).has_value());

  size_t before = 0, late = 0;
  for (const auto& n : sink.All()) {
    if (n.message != "WATCHDOG=1") continue;
    ++(n.at < hung ? before : late);
    // The step began when the wait ended: beats go on for one period at most.
    EXPECT_LT(n.at, hung + 170ms);
  }
  EXPECT_GE(before, 6u);
  EXPECT_LE(late, 3u);
  EXPECT_EQ(sink.Messages().back(), "STOPPING=1");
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
