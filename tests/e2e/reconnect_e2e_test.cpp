// The real agent with reconnection on, against the substitute server
// stopped and started again on the same port: what it retries, how soon,
// with which key, and what it leaves alone.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent_fixture.h"
#include "agent_output.h"
#include "child_process.h"
#include "commons/key_mask.h"
#include "notify_sink.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Child;
using testsupport::TempDir;

constexpr char kReconnect[] = R"(,"reconnect":{"enabled":true,"maxDelay":"2s"})";

class Sim : public testsupport::SimProcess {
 public:
  explicit Sim(std::vector<std::string> args) : SimProcess(CENTRAL_SIM, std::move(args)) {}
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = 5s) {
    return SimProcess::WaitFor(text, timeout);
  }
};

// The sockets process `pid` holds open.
size_t Sockets(pid_t pid) {
  size_t n = 0;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(fd.path(), ec);
    n += !ec && target.string().rfind("socket:", 0) == 0;
  }
  return n;
}

// The server again, on `address`, with `args`.
std::unique_ptr<Sim> Restart(std::unique_ptr<Sim>& sim, std::vector<std::string> args) {
  const std::string address = sim->Address();
  sim.reset();  // SIGTERM: every connection ends without a close frame
  args.insert(args.end(), {"--listen", address});
  auto again = std::make_unique<Sim>(std::move(args));
  EXPECT_EQ(again->Address(), address);
  return again;
}

// The agent in a home of its own, started with the admission state `state`
// (none: a fresh install) and `env` added to its environment.
class Agent {
 public:
  Agent(const std::string& url, const std::string& central_extra, const std::string& state = "",
        const std::map<std::string, std::string>& env = {})
      : home_(PROBE_BIN, url, central_extra) {
    if (!state.empty()) home_.Write("noauthprobe.json", state);
    child_ = home_.Start(env);
  }

  Child& child() { return *child_; }
  testsupport::AgentHome& home() { return home_; }
  bool WaitForLine(const std::string& text, std::chrono::milliseconds timeout = 5s) {
    return child_->WaitForError(text, timeout);
  }
  std::vector<std::string> Lines() { return testsupport::Lines(child_->Error()); }
  size_t Count(const std::string& part) {
    size_t n = 0;
    for (const auto& line : Lines()) n += line.find(part) != std::string::npos;
    return n;
  }
  // The delays the agent announced, in order.
  std::vector<std::chrono::nanoseconds> Delays() {
    std::vector<std::chrono::nanoseconds> out;
    for (const auto& a : testsupport::Announcements(child_->Error())) {
      EXPECT_TRUE(a.delay.has_value()) << a.line;
      if (a.delay) out.push_back(*a.delay);
    }
    return out;
  }
  // Each "reconnecting" line comes at info level after an error line that
  // says what failed; only the lines of the round's other readers, ending at
  // the same moment, may come between.
  void ExpectEachRetryFollowsItsFailure() {
    const auto lines = Lines();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find("Probe: reconnecting in ") == std::string::npos) continue;
      EXPECT_EQ(lines[i].rfind("INFO\t", 0), 0u) << lines[i];
      size_t before = i;
      while (before > 0 && lines[before - 1].find("\tClient: ") != std::string::npos) --before;
      ASSERT_GT(before, 0u);
      EXPECT_EQ(lines[before - 1].rfind("ERROR\tProbe: ", 0), 0u) << lines[before - 1];
    }
  }
  int Stop(std::chrono::milliseconds within = 3s) {
    return testsupport::StopAgent(*child_, within);
  }

 private:
  testsupport::AgentHome home_;
  std::unique_ptr<Child> child_;
};

TEST(ReconnectE2E, ServerRestartWhileConnectedIsMetWithTheStoredKey) {
  TempDir state;
  auto sim = std::make_unique<Sim>(
      std::vector<std::string>{"--accept-after", "0", "--state", (state / "sim.json")});
  Agent agent(sim->url(), kReconnect);
  ASSERT_TRUE(sim->WaitFor("metrics connected ")) << sim->Output() << agent.child().Error();
  const std::string key = sim->Word("registered ");
  const std::string id = sim->Word("accepted ", 1);
  ASSERT_TRUE(agent.WaitForLine("Probe: Connect Metrics HTTP Status["));
  // The admission connection, the probe connection and the metrics connection.
  EXPECT_EQ(Sockets(agent.child().pid()), 3u);

  const auto dropped = Clock::now();
  sim = Restart(sim, {"--state", (state / "sim.json")});
  ASSERT_TRUE(sim->WaitFor("metrics connected " + id)) << sim->Output() << agent.child().Error();
  // The first delay (at most a second) and three handshakes.
  EXPECT_LT(Clock::now() - dropped, 2s);
  EXPECT_EQ(sim->Word("reconnected "), key);
  EXPECT_EQ(sim->Count("registered "), 0u);
  EXPECT_EQ(sim->Count("handshake /auth "), 1u) << sim->Output();
  EXPECT_EQ(sim->Word("probe connected "), id);
  // The first round's connections are gone, the new round's are there.
  for (int i = 0; i < 100 && agent.Count("Probe: Connect Metrics HTTP Status[") < 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(Sockets(agent.child().pid()), 3u);

  EXPECT_EQ(agent.Delays().size(), 1u) << agent.child().Error();
  EXPECT_EQ(agent.Count("ERROR\tProbe: error: Probe: "), 1u) << agent.child().Error();
  agent.ExpectEachRetryFollowsItsFailure();
  EXPECT_EQ(agent.home().Read("noauthprobe.json"), R"({"tempKey":")" + key + R"("})");
  EXPECT_EQ(agent.Stop(), 0);
}

TEST(ReconnectE2E, ServerRestartWhileWaitingForTheVerdict) {
  TempDir state;
  auto sim = std::make_unique<Sim>(std::vector<std::string>{"--state", (state / "sim.json")});
  Agent agent(sim->url(), kReconnect);
  ASSERT_TRUE(sim->WaitFor("admission opened ")) << sim->Output() << agent.child().Error();
  const std::string key = sim->Word("registered ");

  const auto dropped = Clock::now();
  sim = Restart(sim, {"--state", (state / "sim.json"), "--accept-known"});
  ASSERT_TRUE(sim->WaitFor("metrics connected ")) << sim->Output() << agent.child().Error();
  EXPECT_LT(Clock::now() - dropped, 2s);
  EXPECT_EQ(sim->Word("reconnected "), key);
  EXPECT_EQ(sim->Word("accepted "), key);
  EXPECT_EQ(sim->Count("registered "), 0u);
  EXPECT_EQ(agent.home().Read("probe.json"), R"({"id":")" + sim->Word("accepted ", 1) + R"("})");
  EXPECT_EQ(agent.Count("ERROR\tProbe: Authenticator error: Auth: Connection lost error["), 1u)
      << agent.child().Error();
  agent.ExpectEachRetryFollowsItsFailure();
  EXPECT_EQ(agent.Stop(), 0);
}

// Set through the environment, against a server that refuses the stored key
// every time: the attempts come at the announced, growing delays, capped at
// maxDelay.
TEST(ReconnectE2E, RefusingServerIsTriedAtGrowingIntervalsUpToMaxDelay) {
  Sim sim({});
  Agent agent(sim.url(), "", R"({"tempKey":"not-issued"})",
              {{"_CENTRAL_RECONNECT_ENABLED", "true"}, {"_CENTRAL_RECONNECT_MAXDELAY", "2s"}});
  std::vector<Clock::time_point> attempts;
  const auto give_up = Clock::now() + 15s;
  while (attempts.size() < 6 && Clock::now() < give_up) {
    if (sim.Count("refused ") > attempts.size()) attempts.push_back(Clock::now());
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(attempts.size(), 6u) << sim.Output() << agent.child().Error();
  ASSERT_TRUE(agent.WaitForLine("Probe: reconnecting in ", 1s));
  const auto delays = agent.Delays();
  ASSERT_GE(delays.size(), 5u) << agent.child().Error();
  for (size_t i = 0; i + 1 < attempts.size(); ++i) {
    const auto low = i == 0 ? 500ms : 1000ms;
    const auto high = i == 0 ? 1000ms : 2000ms;
    EXPECT_GE(delays[i], low) << i;
    EXPECT_LE(delays[i], high) << i;
    // Dial and refusal take a few milliseconds on top of the delay.
    const auto gap = attempts[i + 1] - attempts[i];
    EXPECT_GE(gap, delays[i] - 20ms) << i;
    EXPECT_LE(gap, delays[i] + 250ms) << i;
  }
  EXPECT_EQ(agent.Count("ERROR\tProbe: Authenticator error: websocket: bad handshake"),
            agent.Count("Probe: reconnecting in "));
  agent.ExpectEachRetryFollowsItsFailure();
  EXPECT_EQ(agent.home().Read("noauthprobe.json"), R"({"tempKey":"not-issued"})");
  EXPECT_EQ(sim.Count("registered "), 0u);
  EXPECT_EQ(agent.Stop(), 0);
}

TEST(ReconnectE2E, TerminationSignalDuringADelayEndsAtOnce) {
  Sim sim({});
  Agent agent(sim.url(), R"(,"reconnect":{"enabled":true})", R"({"tempKey":"not-issued"})");
  // The second delay lasts one to two seconds.
  for (int i = 0; i < 300 && agent.Delays().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(agent.Delays().size(), 2u) << agent.child().Error();
  std::this_thread::sleep_for(50ms);
  const auto start = Clock::now();
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_LT(Clock::now() - start, 300ms);
  EXPECT_EQ(agent.Count("Probe: status[] error"), 0u) << agent.child().Error();
}

TEST(ReconnectE2E, DenialIsNotRetried) {
  Sim sim({"--deny-after", "0"});
  {
    Agent agent(sim.url(), kReconnect);
    ASSERT_TRUE(
        agent.WaitForLine("Probe: Authenticator error: This probe have been denied from Nimbrel"))
        << agent.child().Error();
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(agent.child().Wait(0ms).has_value()) << "the agent stays up";
    EXPECT_EQ(sim.Count("handshake "), 1u) << sim.Output();
    EXPECT_EQ(agent.Count("Probe: reconnecting in "), 0u) << agent.child().Error();
    EXPECT_EQ(agent.Stop(), 0);
  }
  // A stored deny date: not a single connection, then or later.
  Agent agent(sim.url(), kReconnect, R"({"tempKey":"k","denyDate":"2017-09-14T01:21:33Z"})");
  ASSERT_TRUE(agent.WaitForLine(
      "Probe: Authenticator error: Cannot start because this probe have been denied from "
      "Nimbrel[2017-09-14 01:21:33 +0000 UTC]"))
      << agent.child().Error();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(sim.Count("handshake "), 1u) << sim.Output();
  EXPECT_EQ(agent.Count("Probe: reconnecting in "), 0u) << agent.child().Error();
  EXPECT_EQ(agent.Stop(), 0);
}

TEST(ReconnectE2E, TurnedOffTheAgentStaysIdleAfterARestart) {
  TempDir state;
  auto sim = std::make_unique<Sim>(
      std::vector<std::string>{"--accept-after", "0", "--state", (state / "sim.json")});
  Agent agent(sim->url(), R"(,"reconnect":{"enabled":false,"maxDelay":"1s"})");
  ASSERT_TRUE(sim->WaitFor("metrics connected ")) << sim->Output() << agent.child().Error();
  sim = Restart(sim, {"--accept-after", "0", "--state", (state / "sim.json")});
  ASSERT_TRUE(agent.WaitForLine("Client: Reader error[")) << agent.child().Error();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(sim->Count("handshake "), 0u) << sim->Output();
  EXPECT_EQ(agent.Count("Probe: reconnecting in "), 0u);
  EXPECT_EQ(agent.Count("Probe: error: "), 0u) << "Serve goes on waiting, as ever";
  EXPECT_EQ(agent.Stop(), 0);
}

// What the service manager hears from a fresh start to connected, through a
// restart of the server and back: ready once the background task runs,
// each state once, a beat every half period throughout (the wait for the
// acceptance included), and the stop. The log tells the same story at info.
TEST(ReconnectE2E, TheServiceManagerFollowsOneAdmissionAndOneReconnection) {
  TempDir state;
  testsupport::NotifySink sink;
  auto sim = std::make_unique<Sim>(
      std::vector<std::string>{"--accept-after", "0.8", "--state", (state / "sim.json")});
  const auto start = Clock::now();
  Agent agent(sim->url(), kReconnect, "",
              {{"NOTIFY_SOCKET", sink.address()}, {"WATCHDOG_USEC", "200000"}});
  ASSERT_TRUE(agent.WaitForLine("Probe: connected (probe, metrics)")) << agent.child().Error();
  const std::string key = commons::MaskKey(sim->Word("registered "));
  const std::string id = sim->Word("accepted ", 1);
  sim = Restart(sim, {"--state", (state / "sim.json"), "--accept-known"});
  ASSERT_TRUE(agent.WaitForLine("Probe: connected again after ")) << agent.child().Error();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(agent.Stop(), 0);
  ASSERT_TRUE(sink.WaitFor("STOPPING=1", 1s));

  std::vector<std::string> statuses;
  std::string seen;
  for (const auto& n : sink.All()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(n.at - start).count();
    seen += std::to_string(ms) + "ms " + n.message + "\n";
    if (n.message.rfind("STATUS=", 0) == 0) statuses.push_back(n.message);
  }
  std::printf("%s", seen.c_str());
  const auto messages = sink.Messages();
  EXPECT_EQ(messages.front(), "READY=1") << seen;
  EXPECT_EQ(messages.back(), "STOPPING=1") << seen;
  const std::vector<std::string> want = {
      "STATUS=registering",
      "STATUS=waiting for acceptance (key " + key + ")",
      "STATUS=accepted as " + commons::MaskKey(id),
      "STATUS=connected (probe, metrics)",
      "reconnecting",
      "STATUS=connecting (key " + key + ")",
      "STATUS=waiting for acceptance (key " + key + ")",
      "STATUS=accepted as " + commons::MaskKey(id),
      "STATUS=connected (probe, metrics)",
  };
  ASSERT_EQ(statuses.size(), want.size()) << seen;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] != "reconnecting") {
      EXPECT_EQ(statuses[i], want[i]) << seen;
      continue;
    }
    EXPECT_TRUE(std::regex_match(
        statuses[i], std::regex(R"(STATUS=reconnecting in \d+ms: Probe: (Probe|Metrics) )"
                                R"(connection lost error\[websocket: close 1006 .*\])")))
        << statuses[i];
  }

  // Beats at half the period, also while the acceptance was awaited.
  std::optional<Clock::time_point> last, waiting, accepted;
  size_t beats_waiting = 0;
  for (const auto& n : sink.All()) {
    if (!waiting && n.message.rfind("STATUS=waiting", 0) == 0) waiting = n.at;
    if (!accepted && n.message.rfind("STATUS=accepted", 0) == 0) accepted = n.at;
    if (n.message != "WATCHDOG=1") continue;
    if (waiting && !accepted) ++beats_waiting;
    if (last) {
      EXPECT_GE(n.at - *last, 70ms) << seen;
      EXPECT_LE(n.at - *last, 300ms) << seen;
    }
    last = n.at;
  }
  EXPECT_GE(beats_waiting, 5u) << seen;

  std::vector<std::string> told;
  for (const auto& line : agent.Lines()) {
    if (line.rfind("INFO\t", 0) == 0) told.push_back(line.substr(5));
  }
  ASSERT_EQ(told.size(), 7u) << agent.child().Error();
  EXPECT_EQ(told[0], "Probe: registered, waiting for acceptance (key " + key + ")");
  EXPECT_EQ(told[1], "Probe: accepted as " + commons::MaskKey(id));
  EXPECT_EQ(told[2], "Probe: connected (probe, metrics)");
  EXPECT_TRUE(std::regex_match(told[3], std::regex(R"(Probe: reconnecting in \d+ms)"))) << told[3];
  EXPECT_EQ(told[4], "Probe: waiting for acceptance (key " + key + ")");
  EXPECT_EQ(told[5], "Probe: accepted as " + commons::MaskKey(id));
  EXPECT_TRUE(std::regex_match(
      told[6], std::regex(R"(Probe: connected again after \d+(\.\d)?m?s \(attempt 1\))")))
      << told[6];
}

// An address that is no ws or wss URL can never be reached: with
// reconnection on, the agent says so once and idles, exactly as it does
// with reconnection off, for a registration and a stored key alike.
TEST(ReconnectE2E, AnAddressThatCanNeverWorkIsNotRetried) {
  struct Case {
    std::string url, state, reconnect;
  };
  std::vector<Case> cases;
  for (const char* url : {"http://127.0.0.1:9/api", "ws://user@127.0.0.1:9"}) {
    for (const char* state : {"", R"({"tempKey":"k"})"}) {
      for (const char* reconnect : {kReconnect, ""}) cases.push_back({url, state, reconnect});
    }
  }
  // All at once: each must stay quiet through more than a first delay.
  std::vector<std::unique_ptr<Agent>> agents;
  for (const auto& c : cases)
    agents.push_back(std::make_unique<Agent>(c.url, c.reconnect, c.state));
  for (auto& agent : agents) {
    ASSERT_TRUE(agent->WaitForLine("Probe: Authenticator error: ")) << agent->child().Error();
  }
  std::this_thread::sleep_for(1500ms);
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string name = cases[i].url + " " + cases[i].state + cases[i].reconnect;
    EXPECT_EQ(agents[i]->Stop(), 0) << name;
    std::vector<std::string> told;
    for (const auto& line : agents[i]->Lines()) {
      if (line.rfind("DEBUG\t", 0) != 0) told.push_back(line);
    }
    EXPECT_EQ(
        told,
        std::vector<std::string>{"ERROR\tProbe: Authenticator error: malformed ws or wss URL"})
        << name;
  }
}

// Settings that cannot be used stop the start like every bad configuration:
// the reconnect record's and the keepalive record's.
TEST(ReconnectE2E, UnusableSettingsStopTheStart) {
  struct Case {
    const char* name;
    std::string record;  // what follows "entryPoints" in "central"
    std::map<std::string, std::string> env;
    std::string error;
  };
  const Case cases[] = {
      {"maxDelay below a second",
       R"(,"reconnect":{"enabled":true,"maxDelay":"500ms"})",
       {},
       "Probe: config is not valid error[reconnect maxDelay[500ms] is below 1s]"},
      {"maxDelay not a duration",
       R"(,"reconnect":{"enabled":true,"maxDelay":"soon"})",
       {},
       "Probe: config is not valid error[json: time: invalid duration at line 1, column "},
      {"reconnect from the environment",
       R"(,"reconnect":{"enabled":true})",
       {{"_CENTRAL_RECONNECT_ENABLED", "[maybe]"}},
       "Probe: config is not valid error["},
      {"interval below a second",
       R"(,"keepalive":{"enabled":true,"interval":"500ms"})",
       {},
       "Probe: config is not valid error[keepalive interval[500ms] is below 1s]"},
      {"timeout not a duration",
       R"(,"keepalive":{"enabled":true,"timeout":"soon"})",
       {},
       "Probe: config is not valid error[json: time: invalid duration at line 1, column "},
      {"keepalive from the environment",
       R"(,"keepalive":{"enabled":true})",
       {{"_CENTRAL_KEEPALIVE_HANDSHAKETIMEOUT", "100ms"}},
       "Probe: config is not valid error[keepalive handshakeTimeout[100ms] is below 1s]"},
  };
  for (const auto& c : cases) {
    testsupport::AgentHome home(PROBE_BIN, "ws://127.0.0.1:9", c.record);
    auto agent = home.Start(c.env);
    const auto st = agent->Wait(5s);
    ASSERT_TRUE(st.has_value()) << c.name;
    EXPECT_EQ(Child::ExitCode(*st), 2) << c.name;
    EXPECT_NE(agent->Error().find(c.error), std::string::npos) << c.name << ": " << agent->Error();
    EXPECT_FALSE(home.Has("noauthprobe.json")) << c.name;
  }
}

// The server forgets the agent (restarted without its state): the stored
// key is refused with 401 at every attempt, the operator is told once what
// to do, probectl state says "rejected", and after probectl reset the next
// start registers anew.
TEST(ReconnectE2E, ServerThatForgotTheKeyIsToldOnceAndResetRegistersAnew) {
  TempDir state;
  auto sim = std::make_unique<Sim>(std::vector<std::string>{"--state", (state / "sim.json")});
  auto agent = std::make_unique<Agent>(sim->url(), kReconnect);
  ASSERT_TRUE(sim->WaitFor("admission opened ")) << sim->Output() << agent->child().Error();
  const std::string key = sim->Word("registered ");
  sim = Restart(sim, {});  // no --state: every key is unknown
  for (int i = 0; i < 500 && sim->Count("refused /auth 401") < 3; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(sim->Count("refused /auth 401"), 3u) << sim->Output();
  const std::string told = "ERROR\tAuth: the server does not know the stored key[****" +
                           key.substr(key.size() - 4) +
                           "] (HTTP 401): run `probectl reset` to register anew";
  EXPECT_EQ(agent->Count(told), 1u) << agent->child().Error();
  EXPECT_GE(agent->Count("ERROR\tProbe: Authenticator error: websocket: bad handshake"), 3u);
  agent->ExpectEachRetryFollowsItsFailure();
  EXPECT_EQ(agent->home().Read("noauthprobe.json"), R"({"tempKey":")" + key + R"("})");

  const std::string dir = agent->home().Dir();
  testsupport::ChildOptions quiet;
  quiet.unset_env = {"CONFIG_ENV_PREFIX", "_TEMPKEY", "_DENYDATE", "_ID"};
  const auto probectl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), PROBECTL_BIN);
    Child run(args, quiet);
    const auto st = run.Wait(10s);
    return std::make_pair(st ? Child::ExitCode(*st) : -1, run.Output());
  };
  const auto [rejected, text] = probectl({"state", "-config-dir", dir});
  EXPECT_EQ(rejected, 4) << text;
  EXPECT_EQ(text.rfind("rejected: the server refused the stored temporary key ", 0), 0u) << text;

  EXPECT_EQ(agent->Stop(), 0);
  EXPECT_EQ(probectl({"reset", "-config-dir", dir}).first, 0);
  EXPECT_EQ(probectl({"state", "-config-dir", dir}).first, 3);
  EXPECT_FALSE(agent->home().Has("rejected.json"));
  auto again = agent->home().Start();
  ASSERT_TRUE(sim->WaitFor("registered ")) << sim->Output() << again->Error();
  EXPECT_NE(sim->Word("registered "), key);
  EXPECT_EQ(probectl({"state", "-config-dir", dir}).first, 1);
  again->Signal(SIGTERM);
  again->Wait(3s);
}

}  // namespace
