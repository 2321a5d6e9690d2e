// The System V script that install writes, run for real under dash the way
// init runs it: from / with an empty environment. The agent it starts must
// find logging.json and config.json where install ran and reach the
// substitute server; an agent that ends at once must not be reported as
// started. Runs as root in a private mount namespace with temporary
// directories over /run and /var/log, so the host's files stay untouched.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "agent_fixture.h"
#include "child_process.h"
#include "commons/process.h"
#include "main/service/command_runner.h"
#include "main/service/internal/definitions.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::TempDir;

// Kills the agent if the test ends before the script stopped it.
struct AgentReaper {
  pid_t pid = 0;
  ~AgentReaper() {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

TEST(SysVStartE2E, StartedFromRootWithAnEmptyEnvironmentTheAgentReachesTheServer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  auto runner = main_unit::service::NewSystemRunner(std::chrono::seconds(30));
  auto ns = runner->Run("unshare", {"--mount", "--propagation", "private", "true"});
  if (!ns || ns->exit_status != 0) GTEST_SKIP() << "unshare --mount does not work here";
  if (std::filesystem::exists("/etc/rc.d/init.d/functions") ||
      std::filesystem::exists("/etc/sysconfig/Probe")) {
    GTEST_SKIP() << "the host's init library would take part";
  }
  const auto unshare = commons::LookPath("unshare", commons::SearchPath());
  ASSERT_TRUE(unshare);

  testsupport::SimProcess sim(CENTRAL_SIM, {"--accept-after", "0"});
  ASSERT_FALSE(sim.url().empty()) << sim.Output();

  // The directory install ran in: the operator's documents and a route
  // tool whose default route goes through the loopback interface.
  TempDir home;
  home.Write(
      "logging.json.ready",
      R"({"level":"debug","encoding":"json","disableStacktrace":true,)"
      R"("encoderConfig":{"messageKey":"msg","levelKey":"level","levelEncoder":"lowercase"},)"
      R"("outputPaths":["probe.log"],"errorOutputPaths":["stderr"]})");
  home.Write("config.json", R"({"domain":{"apiKey":"sysv-api-key"},"central":{"url":")" +
                                sim.url() + R"(","entryPoints":{}}})");
  testsupport::WriteLoopbackRoute(home);

  TempDir scratch;
  main_unit::service::internal::DefinitionFields fields{
      "Probe", "Probe Service of Nimbrel", {}, PROBE_BIN, {"-config-dir=."}, home.path()};
  ASSERT_TRUE(main_unit::service::internal::CheckDefinitionFields(fields));
  scratch.Write("Probe", main_unit::service::internal::SysVScript(fields), 0755);
  scratch.Write("run/.keep", "");
  scratch.Write("log/.keep", "");
  // Starts once without logging.json (the agent ends at once), then with
  // it, waits for the test's go-ahead and stops the agent again.
  scratch.Write("driver.sh", R"SH(set -e
mount --bind "$D/run" /run
mount --bind "$D/log" /var/log
set +e
cd /
init() { env -i PATH="$H/bin:/usr/sbin:/usr/bin:/sbin:/bin" dash "$D/Probe" "$@"; }
init start; echo "start without logging.json: $?"
mv "$H/logging.json.ready" "$H/logging.json"
init start; echo "start: $?"
echo "pid $(cat /var/run/Probe.pid)"
i=0
while [ ! -f "$D/go" ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i + 1)); done
init status; echo "status: $?"
init stop; echo "stop: $?"
)SH");
  testsupport::ChildOptions options;
  options.env["D"] = scratch.path();
  options.env["H"] = home.path();
  Child driver({*unshare, "--mount", "--propagation", "private", "sh", scratch / "driver.sh"},
               options);
  AgentReaper reaper;
  ASSERT_TRUE(driver.WaitForOutput("\npid ", 15s)) << driver.Output() << driver.Error();
  ASSERT_TRUE(driver.WaitForOutput("\n", 1s));
  const std::string out = driver.Output();
  const size_t at = out.find("\npid ") + 5;
  reaper.pid = std::atoi(out.substr(at, out.find('\n', at) - at).c_str());
  ASSERT_GT(reaper.pid, 0) << out << scratch.Read("log/Probe.err");

  const bool connected = sim.WaitFor("metrics connected ", 15s);
  scratch.Write("go", "");
  const auto ended = driver.Wait(20s);
  ASSERT_TRUE(ended) << driver.Output();
  EXPECT_EQ(Child::ExitCode(*ended), 0);
  EXPECT_TRUE(connected) << sim.Output() << "\n"
                         << driver.Output() << scratch.Read("log/Probe.err");

  const std::string report = driver.Output();
  // The first start: the agent found no logging.json, ended with status 2
  // and the script said so instead of reporting success.
  EXPECT_NE(report.find("start without logging.json: 1\n"), std::string::npos) << report;
  EXPECT_NE(report.find("ended at once; see /var/log/Probe.err"), std::string::npos) << report;
  EXPECT_NE(scratch.Read("log/Probe.err").find("no encoder name specified"), std::string::npos);
  EXPECT_NE(report.find("start: 0\n"), std::string::npos) << report;
  EXPECT_NE(report.find("Probe (pid  " + std::to_string(reaper.pid) + ") is running...\nstatus: 0"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("stop: 0\n"), std::string::npos) << report;

  // Relative paths resolved against the install directory: the log named
  // "probe.log" and the admission state of the configuration directory ".".
  EXPECT_NE(home.Read("probe.log").find("\"msg\":\"Probe: config path[" + home.path() + "]\""),
            std::string::npos)
      << home.Read("probe.log");
  EXPECT_NE(home.Read("noauthprobe.json").find("\"tempKey\""), std::string::npos);
  EXPECT_NE(home.Read("probe.json").find("\"id\""), std::string::npos);

  // Stopped: the process is gone, or a zombie for its new parent to reap.
  const std::string stat = "/proc/" + std::to_string(reaper.pid) + "/stat";
  std::string state = "R";
  for (int i = 0; i < 50; ++i) {
    std::ifstream in(stat);
    std::string line;
    if (!std::getline(in, line)) {
      state.clear();
      break;
    }
    state = line.substr(line.rfind(')') + 2, 1);
    if (state == "Z") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(state.empty() || state == "Z") << state;
  if (state.empty()) reaper.pid = 0;
}

}  // namespace
