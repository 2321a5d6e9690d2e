// Whole-process figures of the agent against the substitute server:
//  - exec to both probe connections open, with immediate acceptance (wall
//    and the agent's CPU time), median of the runs;
//  - a connected agent's peak resident memory and its CPU use while idle;
//  - unknown notifications per second through the whole agent before the
//    acceptance.
// Usage: agent_bench [runs]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_fixture.h"
#include "child_process.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Child;
using testsupport::TempDir;

// The substitute server, with a wait for the n-th time a line shows.
struct Sim : testsupport::SimProcess {
  explicit Sim(std::vector<std::string> args) : SimProcess(CENTRAL_SIM, std::move(args)) {}
  bool WaitCount(const std::string& prefix, size_t n, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Count(prefix) < n) {
      if (Clock::now() > end) return false;
      child().WaitForOutput("\x01never", 1ms);
    }
    return true;
  }
};

struct Home {
  explicit Home(const std::string& url) {
    dir.Write("logging.json", R"({"level":"info","encoding":"json","outputPaths":[]})");
    testsupport::WriteLoopbackRoute(dir);
    dir.Write("conf/config.json",
              R"({"domain":{"apiKey":"bench"},"central":{"url":")" + url + R"("}})");
  }
  std::unique_ptr<Child> Start() {
    testsupport::ChildOptions options;
    options.cwd = dir.path();
    options.env["PATH"] = (dir / "bin") + ":" + std::string(getenv("PATH"));
    return std::make_unique<Child>(std::vector<std::string>{PROBE_BIN, "-config-dir", "conf"},
                                   options);
  }
  TempDir dir;
};

// CPU time of every thread of `pid` so far, in milliseconds (the
// scheduler's nanosecond counters; utime and stime tick only every 10 ms).
double CpuMs(pid_t pid) {
  double ns = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream in(task.path() / "schedstat");
    double on_cpu = 0;
    if (in >> on_cpu) ns += on_cpu;
  }
  return ns / 1e6;
}

std::string Status(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  }
  return "?";
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  {
    Sim sim({"--accept-after", "0"});
    std::vector<double> wall, cpu;
    for (int i = 0; i < runs; ++i) {
      Home home(sim.url());
      const size_t before = sim.Count("metrics connected ");
      const auto start = Clock::now();
      auto agent = home.Start();
      if (!sim.WaitCount("metrics connected ", before + 1, 10s)) {
        std::fprintf(stderr, "agent did not connect:\n%s\n", agent->Error().c_str());
        return 1;
      }
      wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      cpu.push_back(CpuMs(agent->pid()));
      if (i == runs - 1) {
        std::this_thread::sleep_for(1s);
        const double idle_start = CpuMs(agent->pid());
        std::printf("connected agent: VmHWM%s, VmRSS%s, Threads%s\n",
                    Status(agent->pid(), "VmHWM").c_str(), Status(agent->pid(), "VmRSS").c_str(),
                    Status(agent->pid(), "Threads").c_str());
        std::this_thread::sleep_for(10s);
        std::printf("idle for 10 s: CPU time grew by %.3f ms\n", CpuMs(agent->pid()) - idle_start);
      }
      agent->Signal(SIGTERM);
      agent->Wait(5s);
    }
    std::printf("exec to probe and metrics connected: median %.2f ms wall, %.2f ms CPU (%d runs)\n",
                Median(wall), Median(cpu), runs);
  }
  {
    const int flood = 100000;
    Sim sim({"--accept-after", "0", "--flood-unknown", std::to_string(flood)});
    Home home(sim.url());
    auto agent = home.Start();
    if (!sim.child().WaitForOutput("admission opened ", 10s)) return 1;
    const auto start = Clock::now();
    if (!sim.child().WaitForOutput("metrics connected ", 120s)) return 1;
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf(
        "%d unknown notifications then the acceptance: %.0f notifications/s through the agent\n",
        flood, flood / secs);
    agent->Signal(SIGTERM);
    agent->Wait(5s);
  }
  return 0;
}
