// A small fleet of real agents against one substitute server that comes back
// busy after a restart: every agent returns with its stored key, and those
// the server turned away waited as long as it asked.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_fixture.h"
#include "agent_output.h"
#include "child_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::AgentHome;
using testsupport::Child;
using testsupport::SimProcess;
using testsupport::TempDir;

constexpr int kAgents = 20;
// The server's wait is longer than the delays the back-off draws for an
// agent's first refusals (one to two seconds): a wait not kept shows.
constexpr char kReconnect[] = R"(,"reconnect":{"enabled":true,"maxDelay":"5s"})";

// The probe identifiers with a metrics connection in `output`.
std::set<std::string> Connected(const std::string& output) {
  std::set<std::string> ids;
  for (const auto& line : testsupport::Lines(output)) {
    if (line.rfind("metrics connected ", 0) == 0) ids.insert(line.substr(18));
  }
  return ids;
}

class Fleet {
 public:
  explicit Fleet(const std::string& url) {
    for (int i = 0; i < kAgents; ++i) {
      homes_.push_back(std::make_unique<AgentHome>(PROBE_BIN, url, kReconnect));
      agents_.push_back(homes_.back()->Start());
    }
  }
  // Until `connected` agents have a metrics connection, reading the agents' output meanwhile so
  // that none blocks on a full pipe.
  bool WaitUntil(SimProcess& sim, size_t connected, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (Connected(sim.Output()).size() >= connected) return true;
      for (auto& agent : agents_) agent->Error();
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::vector<std::unique_ptr<Child>>& agents() { return agents_; }

 private:
  std::vector<std::unique_ptr<AgentHome>> homes_;
  std::vector<std::unique_ptr<Child>> agents_;
};

TEST(FleetE2E, BusyServerAfterARestartIsMetWithTheStoredKeysAndItsWaits) {
  TempDir state;
  const std::string state_file = state / "sim.json";
  auto sim = std::make_unique<SimProcess>(
      CENTRAL_SIM, std::vector<std::string>{"--accept-after", "0", "--state", state_file});
  const std::string url = sim->url();
  Fleet fleet(url);
  ASSERT_TRUE(fleet.WaitUntil(*sim, kAgents, 20s)) << sim->Output();
  ASSERT_EQ(sim->Count("registered "), static_cast<size_t>(kAgents));

  // Back on the same port, completing 20 handshakes a second: 60 are needed,
  // and the first second's rush cannot all get through.
  const std::string address = sim->Address();
  sim.reset();
  sim = std::make_unique<SimProcess>(
      CENTRAL_SIM,
      std::vector<std::string>{"--listen", address, "--state", state_file, "--accept-known",
                               "--handshake-rate", "20", "--retry-after", "3"});
  ASSERT_EQ(sim->url(), url);
  ASSERT_TRUE(fleet.WaitUntil(*sim, kAgents, 40s)) << sim->Output();

  // The agents first, so that the server's counts are those of the return.
  for (auto& agent : fleet.agents()) agent->Signal(SIGTERM);
  for (auto& agent : fleet.agents()) {
    const auto st = agent->Wait(5s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(Child::ExitCode(*st), 0);
  }
  sim->child().Signal(SIGTERM);
  ASSERT_TRUE(sim->child().Wait(5s).has_value());
  const std::string output = sim->Output();
  EXPECT_EQ(sim->Count("registered "), 0u) << output;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(output, m, std::regex("counts registrations=(\\d+) reconnections=(\\d+)")));
  EXPECT_EQ(m[1], "0");
  EXPECT_GE(std::stoi(m[2]), kAgents);
  ASSERT_TRUE(std::regex_search(output, m,
                                std::regex("counts auth handshakes=\\d+ completed=\\d+ "
                                           "busy=(\\d+)")));
  const int busy_auth = std::stoi(m[1]);
  EXPECT_GT(busy_auth + sim->Count("refused /probe 503") + sim->Count("refused /metrics 503"), 0)
      << output;

  // Every wait the server asked for was kept, and none ran past maxDelay.
  size_t honoured = 0;
  for (auto& agent : fleet.agents()) {
    for (const auto& a : testsupport::Announcements(agent->Error(), "3s")) {
      ++honoured;
      ASSERT_TRUE(a.delay.has_value()) << a.line;
      EXPECT_GE(*a.delay, 3s) << a.line;
      EXPECT_LE(*a.delay, 5s) << a.line;
    }
  }
  EXPECT_GE(honoured, 1u);
  // Each refusal the server counted made one agent wait as asked (the agents
  // stopped after the last one came back, so none is left in a delay).
  EXPECT_EQ(honoured, sim->Count("refused /auth 503") + sim->Count("refused /probe 503") +
                          sim->Count("refused /metrics 503"));
}

}  // namespace
