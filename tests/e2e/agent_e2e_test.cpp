// The real agent against the substitute central server, each in a
// temporary directory of its own, from a fresh install to connected probe
// connections.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "agent_fixture.h"
#include "child_process.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::ChildOptions;
using testsupport::TempDir;

// The substitute server, listening on a free port.
class Sim : public testsupport::SimProcess {
 public:
  // CENTRAL_SIM comes from the build and names the server program to run; the arguments choose how
  // it behaves in each test.
  explicit Sim(std::vector<std::string> args) : SimProcess(CENTRAL_SIM, std::move(args)) {}
  // Supplies a default limit of five seconds, enough for the usual steps; tests with slower
  // scenarios pass their own.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = 5s) {
    return SimProcess::WaitFor(text, timeout);
  }
};

// A working directory with logging.json, a fake route tool and conf/.
class AgentHome : public testsupport::AgentHome {
 public:
  explicit AgentHome(const std::string& url) : testsupport::AgentHome(PROBE_BIN, url) {}
};

// Ends the agent and gives its exit status, which the tests expect to be 0. The limit must exceed
// the time a shutdown may take, so the test with a hanging handshake passes a longer one.
int Stop(Child& agent, std::chrono::milliseconds within = 3s) {
  return testsupport::StopAgent(agent, within);
}

TEST(AgentE2E, FreshStartToConnected) {
  Sim sim({"--accept-after", "0"});
  AgentHome home(sim.url());
  auto agent = home.Start();
  // The metrics connection ends the sequence of registration, acceptance and probe connection, so
  // once it is reported the lines read below are there.
  ASSERT_TRUE(sim.WaitFor("metrics connected ")) << sim.Output() << agent->Error();
  const std::string key = sim.Word("registered ");
  // The accepted line carries the identifier as a later word, hence the index; the same identifier
  // must then appear on both probe connections and in probe.json.
  const std::string id = sim.Word("accepted ", 1);
  ASSERT_FALSE(key.empty());
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(sim.Word("probe connected "), id);
  EXPECT_EQ(sim.Word("metrics connected "), id);
  // The whole file is compared, which also shows that no denial date was written beside the key.
  EXPECT_EQ(home.Read("noauthprobe.json"), R"({"tempKey":")" + key + R"("})");
  EXPECT_EQ(home.Read("probe.json"), R"({"id":")" + id + R"("})");
  // The server's line and the agent's log come from two processes, so the agent may not have
  // logged the connection yet when the server reports it.
  ASSERT_TRUE(
      agent->WaitForError("Probe: Connect Metrics HTTP Status[101 Switching Protocols]", 3s))
      << agent->Error();
  EXPECT_NE(agent->Error().find("Probe: Connect Probe HTTP Status[101 Switching Protocols]"),
            std::string::npos);
  // Stopped before the messages are counted, so that nothing can still be sent after the count.
  EXPECT_EQ(Stop(*agent), 0);
  // The agent sent nothing after the handshakes.
  EXPECT_EQ(sim.Count("message "), 0u) << sim.Output();
  // Without reconnection the log tells no story at info: its lines are those
  // of every earlier version.
  EXPECT_EQ(agent->Error().find("INFO\t"), std::string::npos) << agent->Error();
}

TEST(AgentE2E, RestartReconnectsWithStoredKeyAndNeedsNewAcceptance) {
  TempDir state;
  // One server runs through both starts of the agent, and its output accumulates; the counts below
  // therefore cover both runs.
  Sim sim({"--accept-after", "0", "--state", state / "sim.json"});
  AgentHome home(sim.url());
  {
    auto agent = home.Start();
    ASSERT_TRUE(sim.WaitFor("metrics connected ")) << sim.Output() << agent->Error();
    EXPECT_EQ(Stop(*agent), 0);
  }
  // The key is from the first run. The second must present this same key, which the "reconnected"
  // line confirms.
  const std::string key = sim.Word("registered ");
  auto agent = home.Start();
  ASSERT_TRUE(sim.WaitFor("reconnected " + key)) << sim.Output() << agent->Error();
  ASSERT_TRUE(agent->WaitForError("Auth: Connect HTTP Status[101 Switching Protocols]", 3s))
      << agent->Error();
  ASSERT_TRUE(agent->WaitForError("Probe: Connect Metrics HTTP Status[", 5s)) << agent->Error();
  // Still one registration after two starts: the stored key was used and no new one was requested.
  EXPECT_EQ(sim.Count("registered "), 1u);
  // The decision is delivered again on the new admission connection.
  EXPECT_EQ(sim.Count("notify " + key +
                      R"( {"protocol":"RPC/1.0","method":"NoAuthProbeService.acceptNoAuthProbe")"),
            2u)
      << sim.Output();
  EXPECT_EQ(home.Read("noauthprobe.json"), R"({"tempKey":")" + key + R"("})");
  EXPECT_EQ(Stop(*agent), 0);
}

// The denial is kept on disk, so the second start has to refuse by itself without asking the
// server.
TEST(AgentE2E, DenialIsStoredAndRefusesTheNextStart) {
  Sim sim({"--deny-after", "0"});
  AgentHome home(sim.url());
  {
    auto agent = home.Start();
    ASSERT_TRUE(agent->WaitForError(
        "Probe: Authenticator error: This probe have been denied from Nimbrel", 5s))
        << agent->Error() << sim.Output();
    // Denied, the agent stays up until its signal.
    EXPECT_FALSE(agent->Wait(300ms).has_value());
    EXPECT_EQ(Stop(*agent), 0);
  }
  const std::string key = sim.Word("registered ");
  const std::string stored = home.Read("noauthprobe.json");
  // The date comes from the clock during the run, so only its form can be checked: an optional
  // fraction of up to nine digits, then Z or a numeric offset. Matching the whole text also rules
  // out further members.
  const std::regex denied(
      R"re(\{"tempKey":")re" + key +
      R"re(","denyDate":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)"\})re");
  EXPECT_TRUE(std::regex_match(stored, denied)) << stored;
  // Without acceptance no identifier exists, so no file for it may appear.
  EXPECT_FALSE(home.Has("probe.json"));

  // Taken after the first run has ended, so that any increase belongs to the second start.
  const size_t handshakes = sim.Count("handshake ");
  auto agent = home.Start();
  ASSERT_TRUE(agent->WaitForError(
      "Probe: Authenticator error: Cannot start because this probe have been denied from Nimbrel[",
      5s))
      << agent->Error();
  // A connection that should not happen needs time to reach the server; comparing the counts at
  // once would pass even if one were on its way.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sim.Count("handshake "), handshakes) << "no connection may be opened";
  // The refusal must not write the document again, or the date of the original denial would be
  // lost.
  EXPECT_EQ(home.Read("noauthprobe.json"), stored);
  EXPECT_EQ(Stop(*agent), 0);
}

TEST(AgentE2E, RegistrationWithoutKeyHeaderStoresEmptyKeyAndRegistersAgain) {
  Sim sim({"--no-key-header"});
  AgentHome home(sim.url());
  {
    auto agent = home.Start();
    ASSERT_TRUE(sim.WaitFor("registered ")) << sim.Output() << agent->Error();
    // The server reports the registration before the agent has necessarily handled the answer, so
    // the file gets a moment to be written.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(home.Read("noauthprobe.json"), R"({"tempKey":""})");
    EXPECT_EQ(Stop(*agent), 0);
  }
  auto agent = home.Start();
  ASSERT_TRUE(sim.WaitFor("admission opened", 5s));
  // The first run has already printed the same kinds of lines, so waiting for a text could be met
  // by old output. The count is polled instead, for up to 50 times 50 ms, or 2.5 seconds.
  for (int i = 0; i < 50 && sim.Count("registered ") < 2; ++i) std::this_thread::sleep_for(50ms);
  // An empty stored key counts as no key: the second start registers anew and does not try to
  // reconnect with it.
  EXPECT_EQ(sim.Count("registered "), 2u) << sim.Output();
  EXPECT_EQ(Stop(*agent), 0);
}

TEST(AgentE2E, RefusedStoredKeyStaysStored) {
  Sim sim({});
  AgentHome home(sim.url());
  // This server has issued no keys, so it refuses the one stored here during the handshake.
  home.Write("noauthprobe.json", R"({"tempKey":"not-issued"})");
  auto agent = home.Start();
  ASSERT_TRUE(agent->WaitForError("Probe: Authenticator error: websocket: bad handshake", 5s))
      << agent->Error() << sim.Output();
  EXPECT_EQ(home.Read("noauthprobe.json"), R"({"tempKey":"not-issued"})");
  // A refusal is not answered by registering again, which would replace the identity the operator
  // may still have to decide on.
  EXPECT_EQ(sim.Count("registered "), 0u);
  EXPECT_EQ(Stop(*agent), 0);
}

TEST(AgentE2E, AcceptanceWithExtraParametersStoresTheFirst) {
  Sim sim({"--accept-after", "0", "--accept-params", "extra"});
  AgentHome home(sim.url());
  auto agent = home.Start();
  ASSERT_TRUE(sim.WaitFor("metrics connected ")) << sim.Output() << agent->Error();
  // The acceptance brings more than one parameter; the first is the identifier, and the others
  // neither fail it nor end up in the file.
  EXPECT_EQ(home.Read("probe.json"), R"({"id":")" + sim.Word("accepted ", 1) + R"("})");
  EXPECT_EQ(Stop(*agent), 0);
}

TEST(AgentE2E, UndecodableProbeJsonIsRewrittenOnAcceptance) {
  Sim sim({"--accept-after", "0"});
  AgentHome home(sim.url());
  // Loading this fails, which must be logged but must not keep the agent from starting or from
  // being accepted.
  home.Write("probe.json", "{not json at all");
  auto agent = home.Start();
  ASSERT_TRUE(sim.WaitFor("metrics connected ")) << sim.Output() << agent->Error();
  EXPECT_NE(agent->Error().find("Auth: Loading of Probe config file["), std::string::npos)
      << agent->Error();
  // The broken text is replaced as a whole by the new document, with none of it left over.
  EXPECT_EQ(home.Read("probe.json"), R"({"id":")" + sim.Word("accepted ", 1) + R"("})");
  EXPECT_EQ(Stop(*agent), 0);
}

TEST(AgentE2E, SignalWhileWaitingForTheOperator) {
  Sim sim({});
  AgentHome home(sim.url());
  auto agent = home.Start();
  // Without an accept or deny option the server leaves the admission undecided, so the agent is
  // now waiting on an open connection.
  ASSERT_TRUE(sim.WaitFor("admission opened")) << sim.Output() << agent->Error();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Stop(*agent), 0);
  // Two seconds is well below the roughly five that a shutdown can take when something hangs, so
  // the open connection must have been ended actively.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // A stop that completes in time is no error, so the status line seen when the deadline expires
  // must be absent.
  EXPECT_EQ(agent->Error().find("Probe: status[] error"), std::string::npos) << agent->Error();
}

TEST(AgentE2E, ShutdownWhileTheHandshakeHangsEndsAtTheDeadline) {
  Sim sim({"--hold-handshake"});
  AgentHome home(sim.url());
  auto agent = home.Start();
  ASSERT_TRUE(sim.WaitFor("holding handshake")) << sim.Output() << agent->Error();
  const auto start = std::chrono::steady_clock::now();
  // The wait is longer than the deadline being measured, so that the agent ends by itself within
  // it.
  EXPECT_EQ(Stop(*agent, 10s), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  // The bounds enclose a deadline of about five seconds. The lower one shows that the agent does
  // wait for the handshake, with 200 ms left for timer differences.
  EXPECT_GE(took, 4800ms);
  EXPECT_LT(took, 7s);
  // Running into the deadline is logged as an error, yet the exit status checked above is still 0.
  EXPECT_NE(agent->Error().find("Probe: status[] error: context deadline exceeded"),
            std::string::npos)
      << agent->Error();
}

TEST(AgentE2E, ServerClosingTheProbeConnectionLeavesTheAgentUp) {
  Sim sim({"--accept-after", "0", "--close-probe-after", "0.2"});
  AgentHome home(sim.url());
  auto agent = home.Start();
  ASSERT_TRUE(sim.WaitFor("probe closed ", 5s)) << sim.Output() << agent->Error();
  // Half a second passes without an exit: losing this connection neither ends the process nor
  // counts as a failure, and the signal still stops it normally.
  EXPECT_FALSE(agent->Wait(500ms).has_value());
  EXPECT_EQ(Stop(*agent), 0);
}

// A main document that cannot be used stops the start before anything is
// written, with status 2.
TEST(AgentE2E, InvalidConfigurationStopsTheStart) {
  struct Case {
    const char* name;
    std::string config;
    std::map<std::string, std::string> env;
  };
  // The three rows fail at different points: the JSON syntax, the type of a member, and a variable
  // laid over a file that is itself valid.
  const Case cases[] = {
      {"undecodable", "{\"domain\": {", {}},
      {"wrong type", R"({"domain":{"apiKey":42}})", {}},
      {"bad environment value",
       R"({"central":{"url":"ws://127.0.0.1:9"}})",
       {{"_CENTRAL_ENTRYPOINTS", "[not, a, mapping]"}}},
  };
  for (const auto& c : cases) {
    // The directory is filled by hand, since the main document has to hold the unusable text of
    // the case.
    TempDir home;
    home.Write("logging.json",
               R"({"level":"debug","encoding":"console","encoderConfig":{"messageKey":"msg"},)"
               R"("outputPaths":["stderr"]})");
    home.Write("conf/config.json", c.config);
    ChildOptions options;
    options.cwd = home.path();
    options.env = c.env;
    Child agent({PROBE_BIN, "-config-dir", "conf"}, options);
    // No signal is sent: the agent has to end by itself, and still running after five seconds
    // fails the case.
    const auto st = agent.Wait(5s);
    ASSERT_TRUE(st.has_value()) << c.name;
    EXPECT_EQ(Child::ExitCode(*st), 2) << c.name;
    EXPECT_NE(agent.Error().find("Probe: config is not valid error["), std::string::npos)
        << c.name << ": " << agent.Error();
    // The version is printed even for a start that fails, so it must come before the configuration
    // is judged.
    EXPECT_NE(agent.Output().find("Version: 1.0.0"), std::string::npos) << c.name;
    // Looks for the file's absence: the admission state may not be created when the configuration
    // was refused.
    EXPECT_EQ(access((home / "conf/noauthprobe.json").c_str(), F_OK), -1) << c.name;
    EXPECT_EQ(home.Read("conf/config.json"), c.config) << c.name;
  }
}

// A central URL that parses but names no WebSocket server passes the
// creation of the admission handler and fails its dial, in either kind of
// admission; one that does not parse stops the start.
TEST(AgentE2E, CentralUrlThatCannotBeDialled) {
  struct Case {
    const char* name;
    std::string url;
    std::string state;  // noauthprobe.json before the start; empty: none
    std::string line;   // the whole log line's message
    int status;         // after SIGTERM, or at once for a failed creation
  };
  const Case cases[] = {
      {"http scheme, registration", "http://127.0.0.1:9/api", "",
       "Probe: Authenticator error: malformed ws or wss URL", 0},
      {"http scheme, stored key", "http://127.0.0.1:9/api", R"({"tempKey":"k"})",
       "Probe: Authenticator error: malformed ws or wss URL", 0},
      {"user information", "ws://user@127.0.0.1:9/", R"({"tempKey":"k"})",
       "Probe: Authenticator error: malformed ws or wss URL", 0},
      {"no host", "ws:///api", "", "Probe: Authenticator error: malformed ws or wss URL", 0},
      {"does not parse", "ws://[::1", "", R"(Auth: error: parse "ws://[::1": missing ']' in host)",
       1},
  };
  for (const auto& c : cases) {
    AgentHome home(c.url);
    // A stored key makes the agent reconnect and its absence makes it register, so this choice
    // decides which of the two dials is tested.
    if (!c.state.empty()) home.Write("noauthprobe.json", c.state);
    auto agent = home.Start();
    // The newline makes the match reach the end of the log line, so extra text after the expected
    // message would fail.
    ASSERT_TRUE(agent->WaitForError(c.line + "\n", 5s)) << c.name << ": " << agent->Error();
    // For a start without a state file the document then exists as "{}", with no key because no
    // server ever answered; a stored key is left as it was.
    if (c.status == 0) {
      // Made, then refused at the dial: the agent idles until its signal.
      EXPECT_EQ(home.Read("noauthprobe.json"), c.state.empty() ? "{}" : c.state) << c.name;
      EXPECT_FALSE(agent->Wait(200ms).has_value()) << c.name;
      EXPECT_EQ(Stop(*agent), 0) << c.name;
    } else {
      const auto st = agent->Wait(5s);
      ASSERT_TRUE(st.has_value()) << c.name;
      EXPECT_EQ(Child::ExitCode(*st), c.status) << c.name;
    }
    // No handshake took place in either branch, so there is no HTTP status that could be logged.
    EXPECT_EQ(agent->Error().find("Auth: Connect HTTP Status"), std::string::npos) << c.name;
  }
}

TEST(AgentE2E, FloodOfUnknownNotificationsThenAcceptance) {
  // The 2000 notifications name nothing the agent knows. They must be passed over without ending
  // the connection or blocking it, since the acceptance has to arrive over the same one.
  Sim sim({"--accept-after", "0", "--flood-unknown", "2000"});
  AgentHome home(sim.url());
  auto agent = home.Start();
  // Twice the usual limit, to leave time for the flood; reaching the metrics connection proves
  // that the acceptance was still handled.
  ASSERT_TRUE(sim.WaitFor("metrics connected ", 10s)) << sim.Output() << agent->Error();
  EXPECT_EQ(Stop(*agent), 0);
}

}  // namespace
