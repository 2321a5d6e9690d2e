// The background task's rounds with handlers whose Serve results the test
// scripts: what is run again, in which order, what is torn down first and
// on which thread, and what each round logs.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "main/lifecycle.h"
#include "shared/logging/capture.h"

namespace main_unit {
namespace {

using namespace std::chrono_literals;
using commons::Status;

// What happened, in order, across every handler of a test.
struct Journal {
  std::mutex mu;
  std::vector<std::string> events;
  // Kept apart from events, since thread ids differ from run to run and could not be part of an
  // expected list.
  std::vector<std::thread::id> destroyed_on;

  // Takes mu itself, and the mutex is not recursive, so a caller must not hold it already.
  void Add(std::string event) {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
  }
};

class ScriptedHandler : public commons::Handler {
 public:
  ScriptedHandler(std::string name, Status result, Journal& journal, commons::RoundHooks hooks)
      : name_(std::move(name)), result_(std::move(result)), journal_(journal), hooks_(hooks) {}
  ~ScriptedHandler() override {
    journal_.Add("end " + name_);
    // Taken only after Add has returned and released the same mutex. Locking before that call
    // would deadlock.
    std::lock_guard lock(journal_.mu);
    journal_.destroyed_on.push_back(std::this_thread::get_id());
  }
  Status Serve() override {
    // The suffix records whether end_on_loss was set, which shows in the journal that the hooks of
    // the reconnection reached this handler.
    journal_.Add("serve " + name_ + (hooks_.end_on_loss ? " reconnecting" : ""));
    // Returns at once, so a test's time goes into the delays between rounds, and Shutdown has
    // nothing to stop.
    return result_;
  }
  Status Shutdown(const commons::Context&) override { return {}; }

 private:
  std::string name_;
  Status result_;
  // The journal must outlive the handler, whose destructor writes to it. The tests declare the
  // Script before the slot, so handlers still in the slot are destroyed first.
  Journal& journal_;
  commons::RoundHooks hooks_;
};

// The three results steer the rounds. Ok from an admission leads on to the probe handler, Lost is
// marked transient and leads to another round when reconnection is on, and Final ends the rounds.
Status Ok() { return {}; }
Status Lost(const std::string& why) { return commons::Fail(commons::Transient(why)); }
Status Final(const std::string& why) { return commons::Fail(why); }
// A busy server's refusal: lost, with the wait it asked for.
Status Busy(std::chrono::nanoseconds wait) {
  return commons::Fail(
      commons::Transient(commons::Error("websocket: bad handshake").WithRetryAfter(wait)));
}

// Makers that hand out scripted handlers, or an error, in turn.
struct Script {
  struct Make {
    // Not used when make_error is set, so the Ok() in such entries is only there to fill the
    // field.
    Status serve;
    std::string make_error;  // when set, the maker fails with it
    bool transient = false;  // and the error may pass
  };
  Journal journal;
  std::deque<Make> admissions, probes;
  // Counts over both kinds and includes makes that fail. A run therefore reads admission-1,
  // probe-2, admission-3, and the numbers give the order of making.
  int made = 0;

  // The maker keeps this and the queue by reference, so the Script has to stay in place while the
  // rounds run. Only kind is copied.
  HandlerFactory Maker(std::deque<Make>& queue, std::string kind) {
    return [this, &queue, kind](const commons::RoundHooks& hooks)
               -> commons::Result<std::shared_ptr<commons::Handler>> {
      // One make too many fails the test. The error returned is not transient, so the rounds end
      // here instead of asking again and again.
      if (queue.empty()) {
        ADD_FAILURE() << "no " << kind << " left to make";
        return commons::Fail("script ran out");
      }
      Make next = queue.front();
      queue.pop_front();
      const std::string name = kind + "-" + std::to_string(++made);
      // Noted before the error is looked at, so a make that fails is in the journal too.
      journal.Add("make " + name);
      if (!next.make_error.empty()) {
        return commons::Fail(next.transient ? commons::Transient(next.make_error)
                                            : commons::Error(next.make_error));
      }
      return std::make_shared<ScriptedHandler>(name, next.serve, journal, hooks);
    };
  }
  Road MakeRoad() { return Road{Maker(admissions, "admission"), Maker(probes, "probe")}; }
  // The handler that is in the slot before the rounds begin. It is built directly, so it has no
  // "make" event and does not count in made.
  std::shared_ptr<commons::Handler> First(Status serve, const commons::RoundHooks& hooks) {
    return std::make_shared<ScriptedHandler>("admission-0", std::move(serve), journal, hooks);
  }
};

// The log lines of a run, with the delays' digits masked.
std::vector<std::string> Lines(const shared::logging::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.Entries()) {
    // The pattern is tied to the end of the line: "reconnecting in 17ms" is masked, while
    // "reconnecting in 40ms (the server asked for 40ms)" keeps its digits, which the test of the
    // server's wait compares.
    out.push_back(e.level + " " +
                  std::regex_replace(e.message, std::regex(R"(in \d+ms$)"), "in Nms"));
  }
  return out;
}

// The low ceiling keeps the random delays to a few milliseconds, so the tests can wait them out
// for real.
constexpr ReconnectSettings kQuick{.enabled = true, .max_delay = 20ms};

TEST(RoundsTest, EachRetryRunsTheRoadAgainFromANewAdmissionAfterTheOldOnesEnded) {
  Script script;
  Reconnection reconnection(kQuick);
  script.admissions = {{Ok(), ""}, {Final("This probe have been denied from Nimbrel"), ""}};
  script.probes = {{Lost("Probe: Probe connection lost error[gone]"), ""}};
  HandlerSlot slot;
  slot.Set(script.First(Lost("dial tcp 127.0.0.1:9: refused"), reconnection.Hooks()));

  shared::logging::Capture capture;
  RunBackground(slot, reconnection, script.MakeRoad());

  // admission-1 ends only after probe-2 has served, because the slot keeps a replaced handler
  // until the round is torn down. Both are gone before admission-3 is made. There is no "end
  // admission-3", as that handler is still in the slot.
  EXPECT_EQ(script.journal.events, (std::vector<std::string>{
                                       "serve admission-0 reconnecting",
                                       "end admission-0",
                                       "make admission-1",
                                       "serve admission-1 reconnecting",
                                       "make probe-2",
                                       "serve probe-2 reconnecting",
                                       "end admission-1",
                                       "end probe-2",
                                       "make admission-3",
                                       "serve admission-3 reconnecting",
                                   }));
  // The wording tells who failed: "Authenticator error" is an admission's Serve, plain "error" the
  // probe's. The final denial is followed by no "reconnecting" line.
  EXPECT_EQ(Lines(capture), (std::vector<std::string>{
                                "error Probe: Authenticator error: dial tcp 127.0.0.1:9: refused",
                                "info Probe: reconnecting in Nms",
                                "error Probe: error: Probe: Probe connection lost error[gone]",
                                "info Probe: reconnecting in Nms",
                                "error Probe: Authenticator error: This probe have been denied "
                                "from Nimbrel",
                            }));
  // Torn down by the task that runs the rounds, never by another.
  for (const auto& id : script.journal.destroyed_on) EXPECT_EQ(id, std::this_thread::get_id());
  // The last round's handler stays, as every handler does without reconnection.
  EXPECT_NE(slot.Get(), nullptr);
}

TEST(RoundsTest, WhatEndsTheRounds) {
  struct Case {
    const char* name;
    bool enabled;
    Status first;
    std::deque<Script::Make> admissions, probes;
    std::vector<std::string> lines;
  };
  // The first two would be retried if reconnection were on. Off, they end after one line, and a
  // wait asked for by the server is not mentioned. The others have it on and end with an error
  // that is not transient, from Serve or from a maker.
  const Case cases[] = {
      {"reconnection off",
       false,
       Lost("dial tcp: refused"),
       {},
       {},
       {"error Probe: Authenticator error: dial tcp: refused"}},
      {"reconnection off, the server asked to wait",
       false,
       Busy(2s),
       {},
       {},
       {"error Probe: Authenticator error: websocket: bad handshake"}},
      {"stored deny date",
       true,
       Final("Cannot start because this probe have been denied from Nimbrel[x]"),
       {},
       {},
       {"error Probe: Authenticator error: Cannot start because this probe have been denied "
        "from Nimbrel[x]"}},
      {"probe.json cannot be read",
       true,
       Ok(),
       {},
       {{Ok(), "Probe: Config file[probe.json] is not exist"}},
       {"error Probe: error: Probe: Config file[probe.json] is not exist"}},
      {"probe.json without identifier",
       true,
       Ok(),
       {},
       {{Final("Probe: Probe config file[p] holds no probe identifier"), ""}},
       {"error Probe: error: Probe: Probe config file[p] holds no probe identifier"}},
      {"state cannot be read in a later round",
       true,
       Lost("dial tcp: refused"),
       {{Ok(), "Auth: Loading of NoAuth config file[n] failed error[x]"}},
       {},
       {"error Probe: Authenticator error: dial tcp: refused", "info Probe: reconnecting in Nms",
        "error Auth: error: Auth: Loading of NoAuth config file[n] failed error[x]"}},
  };
  for (const Case& c : cases) {
    Script script;
    // Copied, because the makers take entries out of the queues while the cases are const.
    script.admissions = c.admissions;
    script.probes = c.probes;
    Reconnection reconnection({.enabled = c.enabled, .max_delay = 20ms});
    HandlerSlot slot;
    slot.Set(script.First(c.first, reconnection.Hooks()));
    shared::logging::Capture capture;
    RunBackground(slot, reconnection, script.MakeRoad());
    EXPECT_EQ(Lines(capture), c.lines) << c.name;
    // Entries left over would mean the rounds ended too early. Rounds that go on too long are
    // caught by the maker, which fails on an empty queue.
    EXPECT_TRUE(script.admissions.empty() && script.probes.empty()) << c.name;
  }
}

// The wait a refusal carries reaches the delay and its line, from either
// handler; a round without one is announced as before.
TEST(RoundsTest, TheServersWaitSetsTheDelayAndIsAnnounced) {
  Script script;
  // Drawn from 50 ms: half of it at this random source, well below the waits.
  Reconnection reconnection(
      {.enabled = true, .max_delay = 50ms},
      Backoff(
          50ms, [] { return 0.0; }, [] { return std::chrono::steady_clock::time_point{}; }));
  // Together with the first handler this gives three rounds: admission-0 is refused with 40 ms,
  // admission-1 succeeds but its probe is refused with 30 ms, and the last admission is denied,
  // which ends the run.
  script.admissions = {{Ok(), ""}, {Final("This probe have been denied from Nimbrel"), ""}};
  script.probes = {{Busy(30ms), ""}};
  HandlerSlot slot;
  slot.Set(script.First(Busy(40ms), reconnection.Hooks()));
  shared::logging::Capture capture;
  const auto start = std::chrono::steady_clock::now();
  RunBackground(slot, reconnection, script.MakeRoad());
  // The two waits, 40 + 30 ms, must really pass. The drawn delays of 25 ms each would add up to
  // only 50.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 70ms);
  EXPECT_EQ(Lines(capture),
            (std::vector<std::string>{
                "error Probe: Authenticator error: websocket: bad handshake",
                "info Probe: reconnecting in 40ms (the server asked for 40ms)",
                "error Probe: error: websocket: bad handshake",
                "info Probe: reconnecting in 30ms (the server asked for 30ms)",
                "error Probe: Authenticator error: This probe have been denied from Nimbrel",
            }));
}

// An admission handler that cannot be made for a reason that may pass (its
// state document cannot be written yet) is made again after the next
// delay; the held state is one for every round.
TEST(RoundsTest, AdmissionThatCannotBeMadeYetIsMadeAgain) {
  Script script;
  Reconnection reconnection(kQuick);
  const std::string unsaved = "Auth: Saving of NoAuth config file[n] failed error[full]";
  // The true marks the make error as transient, which is what gets another round. The same kind of
  // error without it ends the rounds, as in the table above.
  script.admissions = {{Ok(), unsaved, true},
                       {Final("This probe have been denied from Nimbrel"), ""}};
  HandlerSlot slot;
  slot.Set(script.First(Lost("dial tcp: refused"), reconnection.Hooks()));
  shared::logging::Capture capture;
  RunBackground(slot, reconnection, script.MakeRoad());
  // A handler that cannot be made is logged as "Auth: error", one whose Serve fails as "Probe:
  // Authenticator error". Both are followed by a delay here.
  EXPECT_EQ(Lines(capture),
            (std::vector<std::string>{
                "error Probe: Authenticator error: dial tcp: refused",
                "info Probe: reconnecting in Nms",
                "error Auth: error: " + unsaved,
                "info Probe: reconnecting in Nms",
                "error Probe: Authenticator error: This probe have been denied from Nimbrel",
            }));
  EXPECT_TRUE(script.admissions.empty());

  ASSERT_NE(reconnection.Hooks().held, nullptr);
  // Two separate calls must hand out the same pointer, otherwise each round would start with a
  // state of its own.
  EXPECT_EQ(reconnection.Hooks().held, reconnection.Hooks().held);
  EXPECT_EQ(Reconnection({.enabled = false}).Hooks().held, nullptr);
}

TEST(RoundsTest, StopEndsADelayAtOnce) {
  Script script;
  Reconnection reconnection({.enabled = true, .max_delay = 5min});  // first delay 0.5-1 s
  HandlerSlot slot;
  slot.Set(script.First(Lost("dial tcp: refused"), reconnection.Hooks()));
  shared::logging::Capture capture;
  // The rounds run on a second thread because this one has to call Stop during the delay. The
  // future is declared last and so destroyed first, and its destructor waits for the task, which
  // uses the locals above by reference.
  auto rounds =
      std::async(std::launch::async, [&] { RunBackground(slot, reconnection, script.MakeRoad()); });
  // Stopping before the delay is announced would test something else, so the loop waits for that
  // line.
  while (!capture.HasContaining("info", "Probe: reconnecting in "))
    std::this_thread::sleep_for(1ms);
  const auto start = std::chrono::steady_clock::now();
  reconnection.Stop();
  ASSERT_EQ(rounds.wait_for(2s), std::future_status::ready);
  // Far below the shortest first delay of 500 ms, so a delay that merely ran out cannot pass for
  // one cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  // The makers were never called: admission-0 is not counted, and a call would also have failed on
  // the empty queue.
  EXPECT_EQ(script.made, 0) << "no round after the stop";
  // During the delay nothing is left in the slot for the shutdown to wait on.
  EXPECT_EQ(slot.Get(), nullptr);
}

TEST(RoundsTest, HooksReportOpeningsToTheBackoff) {
  Reconnection off(ReconnectSettings{});
  const auto none = off.Hooks();
  EXPECT_FALSE(none.end_on_loss);
  // Without reconnection the callback is empty, so whoever holds the hooks has to test it before
  // calling.
  EXPECT_FALSE(none.opened);

  std::chrono::steady_clock::time_point now{};
  Reconnection on({.enabled = true, .max_delay = 5min},
                  Backoff(
                      5min, [] { return 0.0; }, [&now] { return now; }));
  const auto hooks = on.Hooks();
  EXPECT_TRUE(hooks.end_on_loss);
  ASSERT_TRUE(hooks.opened);
  // A random source of 0.0 gives the lower half of each interval: 500ms out of 1 s, then 1s out of
  // 2 s as the interval doubles.
  EXPECT_EQ(on.NextDelay(), 500ms);
  EXPECT_EQ(on.NextDelay(), 1s);
  hooks.opened();
  now += 60s;
  // Without the opening, the third delay would have grown to 2s. A connection opened 60 s earlier
  // brings it back to the first value.
  EXPECT_EQ(on.NextDelay(), 500ms);
}

}  // namespace
}  // namespace main_unit
