// The real agent with its keepalive on and off: across a NAT gateway that
// forgets idle flows (three network namespaces that the test makes), against
// a server that holds every handshake, and with settings it must refuse.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_fixture.h"
#include "agent_output.h"
#include "child_process.h"
#include "commons/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::AgentHome;
using testsupport::Child;
using testsupport::SimProcess;
using testsupport::TempDir;

// Runs `argv` to its end: nullopt when it succeeded, else what it said.
std::optional<std::string> RunCommand(const std::vector<std::string>& argv) {
  Child child(argv);
  const auto st = child.Wait(20s);
  if (st && Child::ExitCode(*st) == 0) return std::nullopt;
  std::string said;
  for (const auto& a : argv) said += a + " ";
  return said + "failed: " + child.Output() + child.Error();
}

// The program `tool` as found along PATH (and in the system's sbin folders),
// or empty: children are started by path.
std::string Which(const std::string& tool) {
  return commons::LookPath(tool, commons::SearchPath() + ":/usr/sbin:/sbin").value_or("");
}

// Every line that the agent and the server write, with the moment the test
// first saw it; the tests wait on it and print it.
class Timeline {
 public:
  Timeline() : start_(Clock::now()) {}
  // Follows `child`'s standard error (or output) as `who`; null stops.
  void Follow(const std::string& who, Child* child, bool error_stream) {
    Poll();
    sources_[who] = Source{child, error_stream, 0};
  }
  void Mark(const std::string& what) { seen_.push_back({Clock::now(), "test", what}); }
  // The first line of `who` that holds `text`, seen after `after`, waiting
  // for it up to `timeout`.
  std::optional<Clock::time_point> WaitFor(const std::string& who, const std::string& text,
                                           Clock::time_point after, Clock::duration timeout) {
    const auto end = Clock::now() + timeout;
    for (;;) {
      Poll();
      for (const auto& s : seen_) {
        if (s.who == who && s.at >= after && s.line.find(text) != std::string::npos) return s.at;
      }
      if (Clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }
  // Watches for `length`.
  void Pass(Clock::duration length) {
    const auto end = Clock::now() + length;
    while (Clock::now() < end) {
      Poll();
      std::this_thread::sleep_for(10ms);
    }
  }
  size_t Count(const std::string& who, const std::string& text, Clock::time_point after) {
    Poll();
    size_t n = 0;
    for (const auto& s : seen_) {
      n += s.who == who && s.at >= after && s.line.find(text) != std::string::npos;
    }
    return n;
  }
  std::string Text() {
    Poll();
    std::string out;
    for (const auto& s : seen_) {
      char at[32];
      std::snprintf(at, sizeof at, "%+8.3fs ",
                    std::chrono::duration<double>(s.at - start_).count());
      out += at + s.who + ": " + s.line + "\n";
    }
    return out;
  }

 private:
  struct Source {
    Child* child;
    bool error_stream;
    size_t used;
  };
  struct Seen {
    Clock::time_point at;
    std::string who;
    std::string line;
  };
  void Poll() {
    for (auto& [who, source] : sources_) {
      if (source.child == nullptr) continue;
      const std::string text = source.error_stream ? source.child->Error() : source.child->Output();
      for (size_t eol; (eol = text.find('\n', source.used)) != std::string::npos;) {
        seen_.push_back({Clock::now(), who, text.substr(source.used, eol - source.used)});
        source.used = eol + 1;
      }
    }
  }

  Clock::time_point start_;
  std::map<std::string, Source> sources_;
  std::vector<Seen> seen_;
};

// Three namespaces joined by veth pairs: the agent's (192.0.2.2), the
// router's (192.0.2.1 and 198.51.100.1) and the server's (198.51.100.2). The
// router masquerades what goes to the server's side and forgets a quiet
// flow after `forget`: a packet of a forgotten flow is dropped as invalid,
// and what the server sends to the router's own address is dropped too, so
// that nobody answers with a reset.
class Nat {
 public:
  static constexpr char kServerAddress[] = "198.51.100.2:8080";

  ~Nat() {
    for (const auto& ns : made_) (void)RunCommand({Which("ip"), "netns", "delete", ns});
  }

  // Empty when the namespaces stand; else why they could not be made.
  std::string Make(std::chrono::seconds forget) {
    const std::string ip = Which("ip");
    const std::string p = "nk" + std::to_string(::getpid() % 100000) + std::to_string(round_++);
    agent = p + "a";
    router = p + "r";
    server = p + "s";
    for (const auto& ns : {agent, router, server}) {
      if (auto failed = RunCommand({ip, "netns", "add", ns})) return *failed;
      made_.push_back(ns);
    }
    const std::string nft = dir_.Write("router.nft",
                                       "table ip t_nat {\n"
                                       "  chain c_postrouting {\n"
                                       "    type nat hook postrouting priority srcnat;\n"
                                       "    oifname \"" +
                                           p +
                                           "r1\" masquerade\n"
                                           "  }\n"
                                           "}\n"
                                           "table ip t_filter {\n"
                                           "  chain c_forward {\n"
                                           "    type filter hook forward priority filter;\n"
                                           "    ct state invalid drop\n"
                                           "  }\n"
                                           "  chain c_input {\n"
                                           "    type filter hook input priority filter;\n"
                                           "    iifname \"" +
                                           p +
                                           "r1\" meta l4proto tcp drop\n"
                                           "  }\n"
                                           "}\n");
    const std::vector<std::vector<std::string>> steps = {
        {ip, "-n", agent, "link", "set", "lo", "up"},
        {ip, "-n", router, "link", "set", "lo", "up"},
        {ip, "-n", server, "link", "set", "lo", "up"},
        {ip, "link", "add", p + "a0", "netns", agent, "type", "veth", "peer", "name", p + "r0",
         "netns", router},
        {ip, "link", "add", p + "r1", "netns", router, "type", "veth", "peer", "name", p + "s0",
         "netns", server},
        {ip, "-n", agent, "addr", "add", "192.0.2.2/24", "dev", p + "a0"},
        {ip, "-n", router, "addr", "add", "192.0.2.1/24", "dev", p + "r0"},
        {ip, "-n", router, "addr", "add", "198.51.100.1/24", "dev", p + "r1"},
        {ip, "-n", server, "addr", "add", "198.51.100.2/24", "dev", p + "s0"},
        {ip, "-n", agent, "link", "set", p + "a0", "up"},
        {ip, "-n", router, "link", "set", p + "r0", "up"},
        {ip, "-n", router, "link", "set", p + "r1", "up"},
        {ip, "-n", server, "link", "set", p + "s0", "up"},
        {ip, "-n", agent, "route", "add", "default", "via", "192.0.2.1"},
        // The connection tracking's settings exist once its rules use it.
        {ip, "netns", "exec", router, Which("nft"), "-f", nft},
        {ip, "netns", "exec", router, Which("sysctl"), "-qw", "net.ipv4.ip_forward=1",
         "net.netfilter.nf_conntrack_tcp_loose=0",
         "net.netfilter.nf_conntrack_tcp_timeout_established=" + std::to_string(forget.count())},
    };
    for (const auto& step : steps) {
      if (auto failed = RunCommand(step)) return *failed;
    }
    return "";
  }

  std::vector<std::string> In(const std::string& ns) const {
    return {Which("ip"), "netns", "exec", ns};
  }

  std::string agent, router, server;

 private:
  TempDir dir_;
  std::vector<std::string> made_;
  int round_ = 0;
};

constexpr auto kForget = 3s;

class NatE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    for (const char* tool : {"ip", "nft", "sysctl", "ss"}) {
      if (Which(tool).empty()) GTEST_SKIP() << "needs " << tool << " to build the NAT gateway";
    }
    if (auto why = nat_.Make(kForget); !why.empty()) {
      GTEST_SKIP() << "cannot build the NAT gateway here: " << why;
    }
  }
  // The processes are still there: what they wrote can still be read.
  void TearDown() override { std::cout << "timeline:\n" << timeline_.Text(); }

  // The server in its namespace; `args` after its address.
  void StartSim(std::vector<std::string> args) {
    args.insert(args.begin(), {"--listen", Nat::kServerAddress, "--state", state_ / "sim.json"});
    sim_ = std::make_unique<SimProcess>(CENTRAL_SIM, std::move(args), nat_.In(nat_.server));
    timeline_.Follow("server", &sim_->child(), false);
  }
  // Stopped (SIGTERM: its connections end without a close frame) and
  // started again on the same address.
  void RestartSim(std::vector<std::string> args) {
    timeline_.Mark("server restarts");
    timeline_.Follow("server", nullptr, false);
    sim_.reset();
    StartSim(std::move(args));
  }
  // The agent in its namespace, with `keepalive` as its record (none when
  // empty) and reconnection on.
  void StartAgent(const std::string& keepalive) {
    home_ =
        std::make_unique<AgentHome>(PROBE_BIN, std::string("ws://") + Nat::kServerAddress,
                                    R"(,"reconnect":{"enabled":true,"maxDelay":"2s"})" +
                                        (keepalive.empty() ? "" : R"(,"keepalive":)" + keepalive));
    agent_ = home_->Start({}, nat_.In(nat_.agent));
    timeline_.Follow("agent", agent_.get(), true);
  }
  int StopAgent() { return testsupport::StopAgent(*agent_, 6s); }

  // Destroyed in the reverse order: the processes first, the namespaces
  // last.
  Nat nat_;
  TempDir state_;
  Timeline timeline_;
  std::unique_ptr<SimProcess> sim_;
  std::unique_ptr<AgentHome> home_;
  std::unique_ptr<Child> agent_;
};

// Pings more often than the gateway forgets keep the flows known to it: the
// restart reaches the agent, which is connected again within interval +
// timeout + the first back-off.
TEST_F(NatE2E, KeepaliveBelowTheForgettingTimeNoticesARestart) {
  const auto begin = Clock::now();
  StartSim({"--accept-after", "0"});
  StartAgent(R"({"enabled":true,"interval":"1s","timeout":"1s","handshakeTimeout":"2s"})");
  ASSERT_TRUE(timeline_.WaitFor("server", "metrics connected ", begin, 10s));
  timeline_.Pass(kForget + 2s);
  EXPECT_EQ(timeline_.Count("agent", "Client: Reader error[", begin), 0u);

  const auto restarted = Clock::now();
  RestartSim({"--accept-known"});
  ASSERT_TRUE(timeline_.WaitFor("agent", "Client: Reader error[", restarted, 4s));
  const auto again = timeline_.WaitFor("server", "metrics connected ", restarted, 6s);
  ASSERT_TRUE(again);
  // interval + timeout + the first back-off (at most a second), and the
  // three handshakes.
  EXPECT_LT(*again - restarted, 3s + 500ms);
  EXPECT_EQ(StopAgent(), 0);
}

// Pings less often than the gateway forgets: the first one goes to a flow
// the gateway no longer knows and is dropped. The loss is declared interval
// + timeout after the last word, and the agent connects again.
TEST_F(NatE2E, KeepaliveAboveTheForgettingTimeDeclaresTheLoss) {
  const auto begin = Clock::now();
  StartSim({"--accept-after", "0"});
  StartAgent(R"({"enabled":true,"interval":"5s","timeout":"1s","handshakeTimeout":"2s"})");
  const auto connected = timeline_.WaitFor("server", "metrics connected ", begin, 10s);
  ASSERT_TRUE(connected);
  const auto lost = timeline_.WaitFor("agent", "Client: Reader error[websocket: no pong within 1s]",
                                      *connected, 8s);
  ASSERT_TRUE(lost);
  EXPECT_GE(*lost - *connected, 6s - 300ms);
  EXPECT_LT(*lost - *connected, 6s + 700ms);
  // The first back-off, then the three handshakes.
  EXPECT_TRUE(timeline_.WaitFor("server", "metrics connected ", *lost, 3s));
  EXPECT_EQ(StopAgent(), 0);
}

// The old way, shown once: the idle flows are forgotten, the restart never
// reaches the agent, whose sockets stay established to nobody.
TEST_F(NatE2E, KeepaliveOffMissesTheRestart) {
  const auto begin = Clock::now();
  StartSim({"--accept-after", "0"});
  StartAgent("");
  ASSERT_TRUE(timeline_.WaitFor("server", "metrics connected ", begin, 10s));
  timeline_.Pass(kForget + 2s);

  const auto restarted = Clock::now();
  RestartSim({"--accept-known"});
  // The window in which the keepalive above has the agent back.
  timeline_.Pass(3s + 500ms - (Clock::now() - restarted));
  EXPECT_EQ(timeline_.Count("agent", "Client: Reader error[", restarted), 0u);
  EXPECT_EQ(timeline_.Count("server", "handshake ", restarted), 0u);
  std::vector<std::string> argv = nat_.In(nat_.agent);
  argv.insert(argv.end(), {Which("ss"), "-Htn", "state", "established", "dst", "198.51.100.2"});
  Child ss(argv);
  ASSERT_TRUE(ss.Wait(5s));
  std::istringstream lines(ss.Output());
  size_t sockets = 0;
  for (std::string line; std::getline(lines, line);) sockets += !line.empty();
  EXPECT_EQ(sockets, 3u) << ss.Output();
  EXPECT_EQ(StopAgent(), 0);
}

// A server that takes the connection and never answers the upgrade: each
// dial ends at the time limit, the next comes after the back-off, and a
// termination signal during a held dial still ends the agent at once.
TEST(HeldHandshakeE2E, AttemptsComeAtTheBackoffsPaceAndASignalEndsTheAgent) {
  SimProcess sim(CENTRAL_SIM, {"--hold-handshake"});
  AgentHome home(PROBE_BIN, sim.url(),
                 R"(,"reconnect":{"enabled":true,"maxDelay":"2s"},)"
                 R"("keepalive":{"enabled":true,"handshakeTimeout":"2s"})");
  auto agent = home.Start();
  Timeline timeline;
  timeline.Follow("agent", agent.get(), true);
  timeline.Follow("server", &sim.child(), false);
  std::vector<Clock::time_point> attempts;
  auto after = Clock::now() - 1s;
  while (attempts.size() < 4) {
    auto at = timeline.WaitFor("server", "holding handshake ", after, 6s);
    ASSERT_TRUE(at) << timeline.Text();
    attempts.push_back(*at);
    after = *at + 1ms;
  }
  // The announced delays, each after its failure.
  std::vector<std::chrono::nanoseconds> delays;
  for (const auto& a : testsupport::Announcements(agent->Error())) {
    ASSERT_TRUE(a.delay) << a.line;
    delays.push_back(*a.delay);
  }
  ASSERT_GE(delays.size(), 3u) << timeline.Text();
  for (size_t i = 0; i + 1 < attempts.size(); ++i) {
    const auto gap = attempts[i + 1] - attempts[i];
    EXPECT_GE(gap, 2s + delays[i] - 50ms) << i << "\n" << timeline.Text();
    // The registration's host description and the connect on top.
    EXPECT_LE(gap, 2s + delays[i] + 700ms) << i << "\n" << timeline.Text();
  }
  EXPECT_EQ(timeline.Count("agent",
                           "ERROR\tProbe: Authenticator error: websocket: handshake not done "
                           "within 2s",
                           attempts.front()),
            3u)
      << timeline.Text();

  // The fifth attempt, held.
  ASSERT_TRUE(timeline.WaitFor("server", "holding handshake ", after, 6s)) << timeline.Text();
  std::this_thread::sleep_for(300ms);
  const auto signalled = Clock::now();
  agent->Signal(SIGTERM);
  const auto st = agent->Wait(7s);
  ASSERT_TRUE(st) << timeline.Text();
  EXPECT_EQ(Child::ExitCode(*st), 0);
  EXPECT_LT(Clock::now() - signalled, 5s) << timeline.Text();
  std::cout << "timeline:\n" << timeline.Text();
}

}  // namespace
