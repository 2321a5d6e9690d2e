// The story of the rounds: the info lines and the service manager's status
// for one admission, a loss and its reconnection, and for the verdicts that
// come at awkward moments.
#include "main/round_story.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "shared/logging/capture.h"

namespace main_unit {
namespace {

using namespace std::chrono_literals;
using commons::RoundStep;

// Keeps the messages in memory in the order they were sent, so a test can compare the whole
// sequence, including what should not have been sent.
class RecordingNotifier : public Notifier {
 public:
  void Send(std::string_view message) override {
    std::lock_guard lock(mu_);
    // The view is copied into a string of its own, because the text it points to need not outlive
    // the call.
    sent_.emplace_back(message);
  }
  std::vector<std::string> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> sent_;
};

// Takes entries of every level, not just info, and puts the level in front. An unexpected warning
// or error therefore shows up as a mismatch too.
std::vector<std::string> InfoLines(const shared::logging::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.Entries()) out.push_back(e.level + " " + e.message);
  return out;
}

// A fresh registration, acceptance and connection; then the connection is
// lost, one round fails, and the next connects again with the stored key.
void AdmissionAndReconnection(RoundStory& story, std::chrono::steady_clock::time_point& now) {
  story.Started();
  // A round that starts by registering has its wait announced as "registered, waiting for
  // acceptance". The later rounds start with kConnecting, and their line leaves out "registered".
  story.Step(RoundStep::kRegistering, "");
  story.Step(RoundStep::kWaiting, "temp-key-abcd");
  story.Step(RoundStep::kAccepted, "probe-42");
  story.Step(RoundStep::kConnected, "");
  story.Retrying(1200ms, commons::Error("Probe: Probe connection lost error[gone]"));
  // Time moves only by hand here, so nothing sleeps and the length of the outage comes out exact.
  now += 1200ms;
  story.Step(RoundStep::kConnecting, "temp-key-abcd");
  story.Retrying(2417ms, commons::Error("dial tcp 127.0.0.1:9: connection refused"));
  // The 180 ms on top of the delay make the outage 1200 + 2417 + 180 = 3797 ms, told as 3.8s.
  // Adding up the delays alone would give 3617 ms, or 3.6s, so the expected line shows that the
  // clock is what counts.
  now += 2417ms + 180ms;
  story.Step(RoundStep::kConnecting, "temp-key-abcd");
  story.Step(RoundStep::kWaiting, "temp-key-abcd");
  story.Step(RoundStep::kAccepted, "probe-42");
  story.Step(RoundStep::kConnected, "");
  story.Stopping();
}

TEST(RoundStoryTest, OneAdmissionAndOneReconnection) {
  // One message for each call above, in the same order. Keys and identifiers show their last four
  // characters at most: "temp-key-abcd" becomes "****abcd" and "probe-42" becomes "****e-42".
  const std::vector<std::string> statuses = {
      "READY=1",
      "STATUS=registering",
      "STATUS=waiting for acceptance (key ****abcd)",
      "STATUS=accepted as ****e-42",
      "STATUS=connected (probe, metrics)",
      "STATUS=reconnecting in 1.2s: Probe: Probe connection lost error[gone]",
      "STATUS=connecting (key ****abcd)",
      "STATUS=reconnecting in 2.417s: dial tcp 127.0.0.1:9: connection refused",
      "STATUS=connecting (key ****abcd)",
      "STATUS=waiting for acceptance (key ****abcd)",
      "STATUS=accepted as ****e-42",
      "STATUS=connected (probe, metrics)",
      "STOPPING=1",
  };
  // Fewer than the statuses: Started, Stopping, registering, connecting and the delays add no line
  // here. The last line replaces "connected (probe, metrics)", because the connection follows a
  // loss, and its attempt 2 matches the two Retrying calls.
  const std::vector<std::string> lines = {
      "info Probe: registered, waiting for acceptance (key ****abcd)",
      "info Probe: accepted as ****e-42",
      "info Probe: connected (probe, metrics)",
      "info Probe: waiting for acceptance (key ****abcd)",
      "info Probe: accepted as ****e-42",
      "info Probe: connected again after 3.8s (attempt 2)",
  };
  struct Case {
    const char* name;
    bool info_lines;
    bool notifier;
  };
  // The lines and the statuses are switched separately, so all four combinations run, and each
  // output must be the same whether or not the other is on.
  for (const Case& c : {Case{"both", true, true}, Case{"lines alone", true, false},
                        Case{"status alone", false, true}, Case{"neither", false, false}}) {
    RecordingNotifier notifier;
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    // The clock captures now by reference, so the steps forward made in AdmissionAndReconnection
    // are seen by the story.
    RoundStory story({.info_lines = c.info_lines, .notifier = c.notifier ? &notifier : nullptr},
                     [&now] { return now; });
    shared::logging::Capture capture;
    AdmissionAndReconnection(story, now);
    // The notifier exists even where the story is not given it, and must then have received
    // nothing.
    EXPECT_EQ(notifier.sent(), c.notifier ? statuses : std::vector<std::string>{}) << c.name;
    EXPECT_EQ(InfoLines(capture), c.info_lines ? lines : std::vector<std::string>{}) << c.name;
  }
}

TEST(RoundStoryTest, VerdictsAtAwkwardMoments) {
  struct Told {
    // When set, the loop calls Idle with the denial below and ignores step and detail.
    bool lifecycle;  // a call of the lifecycle's rather than a step
    RoundStep step;
    std::string detail;
  };
  struct Case {
    const char* name;
    std::vector<Told> told;
    std::vector<std::string> statuses, lines;
  };
  const commons::Error denied("This probe have been denied from Nimbrel");
  // A key or identifier of four characters or fewer, such as "k" or "id-7", is masked whole, since
  // showing its last four would show all of it. In the first case the acceptance arrives before
  // the wait, yet the wait must be told first. In the last, the mask also cuts off the line break,
  // which would otherwise start a second assignment in the message.
  const Case cases[] = {
      {"acceptance read while Serve still stores the key",
       {{false, RoundStep::kRegistering, ""},
        {false, RoundStep::kAccepted, "id-7"},
        {false, RoundStep::kWaiting, "k"}},
       {"STATUS=registering", "STATUS=waiting for acceptance (key ****)",
        "STATUS=accepted as ****"},
       {"info Probe: registered, waiting for acceptance (key ****)",
        "info Probe: accepted as ****"}},
      {"denial during the wait, then the round ends",
       {{false, RoundStep::kConnecting, "key-1234"},
        {false, RoundStep::kWaiting, "key-1234"},
        {false, RoundStep::kDenied, "2017-09-14 01:21:33 +0000 UTC"},
        {true, RoundStep::kDenied, ""}},
       {"STATUS=connecting (key ****1234)", "STATUS=waiting for acceptance (key ****1234)",
        "STATUS=denied on 2017-09-14 01:21:33 +0000 UTC"},
       {"info Probe: waiting for acceptance (key ****1234)"}},
      {"a denial and an acceptance once connected change nothing",
       {{false, RoundStep::kConnecting, "k"},
        {false, RoundStep::kWaiting, "k"},
        {false, RoundStep::kAccepted, "p"},
        {false, RoundStep::kConnected, ""},
        {false, RoundStep::kDenied, "today"},
        {false, RoundStep::kAccepted, "p"}},
       {"STATUS=connecting (key ****)", "STATUS=waiting for acceptance (key ****)",
        "STATUS=accepted as ****", "STATUS=connected (probe, metrics)"},
       {"info Probe: waiting for acceptance (key ****)", "info Probe: accepted as ****",
        "info Probe: connected (probe, metrics)"}},
      {"registered without a key, and a server text that would break the message",
       {{false, RoundStep::kRegistering, ""},
        {false, RoundStep::kWaiting, ""},
        {false, RoundStep::kAccepted, "x\nWATCHDOG=1"}},
       {"STATUS=registering", "STATUS=waiting for acceptance (no key)",
        "STATUS=accepted as ****OG=1"},
       {"info Probe: registered, waiting for acceptance (no key)",
        "info Probe: accepted as ****OG=1"}},
  };
  for (const Case& c : cases) {
    RecordingNotifier notifier;
    // No clock is passed, as none of these cases has a loss whose length would be told.
    RoundStory story({.info_lines = true, .notifier = &notifier});
    shared::logging::Capture capture;
    for (const Told& t : c.told) {
      if (t.lifecycle) {
        // After a denial this must add no status: "denied on" with its date stays the last word,
        // and no "idle:" replaces it.
        story.Idle(denied);
      } else {
        story.Step(t.step, t.detail);
      }
    }
    EXPECT_EQ(notifier.sent(), c.statuses) << c.name;
    EXPECT_EQ(InfoLines(capture), c.lines) << c.name;
  }
}

TEST(RoundStoryTest, IdleSaysWhyAndNothingIsToldAfterTheStop) {
  RecordingNotifier notifier;
  RoundStory story({.info_lines = true, .notifier = &notifier});
  shared::logging::Capture capture;
  story.Step(RoundStep::kRegistering, "");
  // The line break at the end must reach the status as the visible characters \r\n, because a raw
  // one would split the message.
  story.Idle(commons::Error("malformed ws or wss URL\r\n"));
  story.Stopping();
  // From here on every call must be without effect, the second Stopping and a late Started
  // included, so that STOPPING=1 stays the last message and is sent once.
  story.Idle(commons::Error("Shutting down"));
  story.Step(RoundStep::kRegistering, "");
  story.Stopping();
  story.Started();
  EXPECT_EQ(notifier.sent(), (std::vector<std::string>{
                                 "STATUS=registering",
                                 R"(STATUS=idle: malformed ws or wss URL\r\n)", "STOPPING=1"}));
  // Empty although info lines are on: neither the registering step, the idle reason nor the stop
  // writes a line through the story.
  EXPECT_TRUE(capture.Entries().empty());
}

}  // namespace
}  // namespace main_unit
