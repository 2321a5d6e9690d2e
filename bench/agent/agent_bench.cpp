// Whole-process figures of the agent against the substitute server:
//  - exec to both probe connections open, with immediate acceptance (wall
//    and the agent's CPU time), median of the runs, on this host as it is
//    (which, without /etc/lsb-release, runs lsb_release) and with a host
//    folder that has /etc/lsb-release; beside the first, lsb_release on
//    its own, run as the agent runs it, between the same runs;
//  - a connected agent's peak resident memory and its CPU use while idle,
//    over ws:// and over wss:// with three connections (admission, probe,
//    metrics), trusting one test CA from SSL_CERT_FILE, and the system store
//    plus the test CA in SSL_CERT_DIR;
//  - unknown notifications per second through the whole agent before the
//    acceptance;
//  - the Go comparison client's road and memory beside the agent's, over
//    ws:// and both wss:// runs, when it was built; it sends this host's
//    registration payload as the agent's code makes it, made once before;
//  - traced error entries: an agent with stack traces on, whose server
//    closes its probe connection (code 1000, logged at error) a second after
//    each connection while the agent reconnects: the agent and its naming
//    copy's proportional memory above the waiting agent, and how long the
//    first and the later entries take, with /usr/lib/debug as it is and
//    hidden (a tmpfs over it in a mount namespace of the agent's own; root
//    only), for each build of the agent.
// Several builds of the agent (the static one of this build, the package's)
// can run side by side in the same run, each named by its --probe:
// Usage: agent_bench [runs] [--probe NAME=PATH]...; with runs 0 only the
// traced error entries are measured.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_fixture.h"
#include "auth/registration.h"
#include "child_process.h"
#include "commons/process.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Child;
using testsupport::TempDir;

// The substitute server, with a wait for the n-th time a line shows.
struct Sim : testsupport::SimProcess {
  explicit Sim(std::vector<std::string> args) : SimProcess(CENTRAL_SIM, std::move(args)) {
    // The TLS server announces wss://; the fixture looks for ws://.
    const std::string out = Output();
    const size_t at = out.find("wss://");
    if (at != std::string::npos) tls_url = out.substr(at, out.find('\n', at) - at);
  }
  const std::string& Url() const { return tls_url.empty() ? url() : tls_url; }
  bool WaitCount(const std::string& prefix, size_t n, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Count(prefix) < n) {
      if (Clock::now() > end) return false;
      child().WaitForOutput("\x01never", 1ms);
    }
    return true;
  }
  std::string tls_url;
};

// The run's environment; this shell's own SSL_CERT_* stay out unless the
// run names them, so that each run trusts only what it says.
testsupport::ChildOptions RunOptions(const std::map<std::string, std::string>& env) {
  testsupport::ChildOptions options;
  options.env = env;
  for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    if (!env.contains(name)) options.unset_env.push_back(name);
  }
  return options;
}

constexpr const char* kQuietLogging = R"({"level":"info","encoding":"json","outputPaths":[]})";

// One build of the agent under test.
struct Agent {
  std::string name;  // empty when it is the only one
  std::string path;
};

struct Home {
  // `central` is added to the central record of config.json.
  explicit Home(const std::string& url, std::map<std::string, std::string> env = {},
                const std::string& logging = kQuietLogging, const std::string& central = "")
      : env(std::move(env)) {
    dir.Write("logging.json", logging);
    testsupport::WriteLoopbackRoute(dir);
    dir.Write("conf/config.json",
              R"({"domain":{"apiKey":"bench"},"central":{"url":")" + url + "\"" + central + "}}");
    // On disk before the clock starts, as on a host whose configuration was
    // installed long before: the agent's first fsync would otherwise commit
    // the folders and files just made here.
    if (const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY); fd >= 0) {
      ::syncfs(fd);
      ::close(fd);
    }
  }
  // `wrapper` goes before the agent's command line.
  std::unique_ptr<Child> Start(const std::string& agent = PROBE_BIN,
                               std::vector<std::string> wrapper = {}) {
    testsupport::ChildOptions options = RunOptions(env);
    options.cwd = dir.path();
    options.env["PATH"] = (dir / "bin") + ":" + std::string(getenv("PATH"));
    for (const char* arg : {agent.c_str(), "-config-dir", "conf"}) wrapper.emplace_back(arg);
    return std::make_unique<Child>(wrapper, options);
  }
  TempDir dir;
  std::map<std::string, std::string> env;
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
    if (line.rfind(key + ":", 0) == 0) {
      std::string value = line.substr(key.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return "?";
}

// Proportional set size: the shared libraries' pages counted in shares of
// the processes that map them.
std::string Pss(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Pss:", 0) == 0) {
      std::string value = line.substr(4);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return "?";
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

constexpr bool kHaveGo = sizeof(GO_CLIENT) > 1;

// The registration header the Go client sends: this host's, made once by the
// agent's own code, so that the client knows no registration key of its own.
const commons::Result<std::string>& GoPayload() {
  static const commons::Result<std::string> payload = auth::getRegistHeader("bench");
  return payload;
}

// Which client a road runs: the agent from a home folder of its own, or the
// Go comparison client, which needs none.
enum class Who { kAgent, kGo };

constexpr const char* kLsbRelease = "/usr/bin/lsb_release";

// One run of lsb_release as the agent makes it (no arguments, both streams
// together, the same runner), in milliseconds of wall time.
double LsbReleaseMs() {
  const auto start = Clock::now();
  (void)commons::RunProcess({.path = kLsbRelease,
                             .errors = commons::ErrorStream::kMerged,
                             .time_limit = std::chrono::seconds(3)});
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Exec to both probe connections open, `runs` times; the last run's client
// also gives its memory and idle CPU figures when `memory` is set. The Go
// client's lines carry the prefix "go client: ". With `lsb_alone`, each run
// is followed by one run of lsb_release on its own, so that the road can be
// read against the one step that is the host's, not the agent's.
bool Road(const std::string& name, Sim& sim, int runs, std::map<std::string, std::string> env,
          bool memory, Who who = Who::kAgent, bool lsb_alone = false, const Agent& agent = {}) {
  const bool go = who == Who::kGo;
  const std::string label =
      go ? "go client: " + name : (agent.name.empty() ? name : "[" + agent.name + "] " + name);
  // Made here, outside the timed runs.
  if (go && !GoPayload()) {
    std::fprintf(stderr, "%s: no registration payload: %s\n", label.c_str(),
                 GoPayload().error().message().c_str());
    return false;
  }
  std::vector<double> wall, cpu, lsb;
  for (int i = 0; i < runs; ++i) {
    std::unique_ptr<Home> home;
    if (!go) home = std::make_unique<Home>(sim.Url(), env);
    const size_t before = sim.Count("metrics connected ");
    const auto start = Clock::now();
    std::unique_ptr<Child> client;
    if (go) {
      client = std::make_unique<Child>(
          std::vector<std::string>{GO_CLIENT, "agent", sim.Url(), *GoPayload()}, RunOptions(env));
    } else {
      client = home->Start(agent.path);
    }
    if (!sim.WaitCount("metrics connected ", before + 1, 10s)) {
      std::fprintf(stderr, "%s: %s did not connect:\n%s\n", label.c_str(), go ? "client" : "agent",
                   client->Error().c_str());
      return false;
    }
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    cpu.push_back(CpuMs(client->pid()));
    if (memory && i == runs - 1) {
      std::this_thread::sleep_for(1s);
      const double idleStart = CpuMs(client->pid());
      std::printf("%s: connected %s: VmHWM %s, VmRSS %s, Pss %s, Threads %s\n", label.c_str(),
                  go ? "client" : "agent", Status(client->pid(), "VmHWM").c_str(),
                  Status(client->pid(), "VmRSS").c_str(), Pss(client->pid()).c_str(),
                  Status(client->pid(), "Threads").c_str());
      std::this_thread::sleep_for(5s);
      std::printf("%s: idle for 5 s: CPU time grew by %.3f ms\n", label.c_str(),
                  CpuMs(client->pid()) - idleStart);
    }
    client->Signal(SIGTERM);
    client->Wait(5s);
    if (lsb_alone) lsb.push_back(LsbReleaseMs());
  }
  std::printf(
      "%s: exec to probe and metrics connected: median %.2f ms wall, %.2f ms CPU (%d runs)\n",
      label.c_str(), Median(wall), Median(cpu), runs);
  if (lsb_alone) {
    std::printf("%s: lsb_release on its own, between the same runs: median %.2f ms wall\n",
                label.c_str(), Median(lsb));
  }
  return true;
}

// A process's proportional share of resident memory, in KiB (0 when gone).
long PssKib(pid_t pid) {
  const std::string value = Pss(pid);
  return value == "?" ? 0 : std::stol(value);
}

long RssKib(pid_t pid) {
  const std::string value = Status(pid, "VmRSS");
  return value == "?" ? 0 : std::stol(value);
}

// The children of any thread of `pid`: the naming copy is made by whichever
// thread logs first.
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t child = 0; in >> child;) out.push_back(child);
  }
  return out;
}

// The agent's log lines as they arrive, each with its arrival time.
struct LineWatch {
  explicit LineWatch(Child& child) : child(child) {}
  // Pumps the agent's output for up to `ms`; the lines complete by then are
  // returned with the time they were seen.
  std::vector<std::pair<std::string, double>> Next(int ms) {
    child.ReadSome(std::chrono::milliseconds(ms));
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const double arrived = static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
    std::vector<std::pair<std::string, double>> lines;
    const std::string out = child.Output();
    for (size_t end; (end = out.find('\n', seen)) != std::string::npos; seen = end + 1) {
      lines.emplace_back(out.substr(seen, end - seen), arrived);
    }
    return lines;
  }
  Child& child;
  size_t seen = 0;
};

// The integer after "key": in a JSON line, or -1.
double JsonNumber(const std::string& line, const std::string& key) {
  const size_t at = line.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::strtod(line.c_str() + at + key.size() + 3, nullptr);
}

constexpr const char* kTracedLogging =
    R"({"level":"info","encoding":"json","encoderConfig":{"messageKey":"msg","levelKey":"level",)"
    R"("timeKey":"ts","timeEncoder":"nanos","callerKey":"caller","stacktraceKey":"stacktrace"},)"
    R"("outputPaths":["stdout"],"errorOutputPaths":["stderr"]})";

// One agent through `rounds` closes of its probe connection. Prints the
// waiting agent's memory, the agent and copy's memory once it is connected
// again with the copy alive, and the time of each error entry (from the
// entry's own time stamp to its line's arrival here).
bool TracedErrors(const std::string& label, const std::string& agent, bool hide_debug, bool traces,
                  int rounds) {
  Sim sim({"--accept-after", "0", "--close-probe-after", "1"});
  std::string logging = kTracedLogging;
  if (!traces) logging.insert(1, R"("disableStacktrace":true,)");
  Home home(sim.Url(), {}, logging, R"(,"reconnect":{"enabled":true})");
  std::vector<std::string> wrapper;
  if (hide_debug) {
    wrapper = {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
               "mount -t tmpfs tmpfs /usr/lib/debug && exec \"$0\" \"$@\""};
  }
  auto client = home.Start(agent, wrapper);
  LineWatch watch(*client);
  std::vector<double> entry_ms;
  long waiting_pss = 0, waiting_rss = 0, traced_pss = 0, traced_rss = 0, copy_pss = 0;
  for (int round = 0; round < rounds; ++round) {
    if (!sim.WaitCount("metrics connected ", static_cast<size_t>(round) + 1, 10s)) {
      std::fprintf(stderr, "%s: round %d did not connect:\n%s\n", label.c_str(), round,
                   client->Error().c_str());
      return false;
    }
    // Connected and waiting; the copy, if any, made in the round before.
    std::this_thread::sleep_for(300ms);
    if (round <= 1) {
      long pss = PssKib(client->pid()), rss = RssKib(client->pid());
      for (pid_t copy : Children(client->pid())) {
        if (round == 1) copy_pss += PssKib(copy);
        pss += PssKib(copy);
        rss += RssKib(copy);
      }
      (round == 0 ? waiting_pss : traced_pss) = pss;
      (round == 0 ? waiting_rss : traced_rss) = rss;
    }
    // The close comes a second after the probe connection opened; both
    // entries of the round (the reader's and the round's end) follow.
    size_t errors = 0;
    const auto until = Clock::now() + 5s;
    while (errors < 2 && Clock::now() < until) {
      for (const auto& [line, arrived] : watch.Next(2)) {
        if (line.find("\"level\":\"error\"") == std::string::npos) continue;
        entry_ms.push_back((arrived - JsonNumber(line, "ts")) / 1e6);
        ++errors;
      }
    }
  }
  client->Signal(SIGTERM);
  client->Wait(5s);
  if (entry_ms.size() < 2) {
    std::fprintf(stderr, "%s: no error entries seen\n", label.c_str());
    return false;
  }
  const std::vector<double> later(entry_ms.begin() + 1, entry_ms.end());
  if (traces) {
    std::printf(
        "%s: traced error: waiting agent PSS %ld KiB (RSS %ld); agent + naming copy, connected "
        "again: PSS %ld KiB (RSS %ld; the copy's PSS %ld KiB), %+ld KiB PSS above the waiting "
        "agent\n",
        label.c_str(), waiting_pss, waiting_rss, traced_pss, traced_rss, copy_pss,
        traced_pss - waiting_pss);
  }
  std::printf("%s: %s error entry: first %.2f ms, later median %.2f ms, max %.2f ms (%zu)\n",
              label.c_str(), traces ? "traced" : "untraced", entry_ms[0], Median(later),
              *std::max_element(later.begin(), later.end()), later.size());
  return true;
}

// The traced-error figures of one agent binary.
bool TracedErrorFigures(const std::string& agent) {
  const int rounds = 4;
  const std::string name = agent == PROBE_BIN ? std::string("this build's agent") : agent;
  if (!TracedErrors(name + ", /usr/lib/debug as it is", agent, false, true, rounds)) return false;
  if (!std::filesystem::is_directory("/usr/lib/debug")) {
    std::printf("%s: no /usr/lib/debug on this host: nothing to hide\n", name.c_str());
  } else if (::geteuid() != 0) {
    std::printf("%s: /usr/lib/debug hidden: skipped (needs root for the mount namespace)\n",
                name.c_str());
  } else if (!TracedErrors(name + ", /usr/lib/debug hidden", agent, true, true, rounds)) {
    return false;
  }
  return TracedErrors(name + ", stack traces off", agent, false, false, rounds);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  std::vector<Agent> agents;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--probe" && i + 1 < argc) {
      const std::string named = argv[++i];
      const size_t eq = named.find('=');
      if (eq == std::string::npos || eq == 0) {
        std::fprintf(stderr, "agent_bench: --probe NAME=PATH, not %s\n", named.c_str());
        return 2;
      }
      // The agents run in folders of their own.
      agents.push_back({named.substr(0, eq), std::filesystem::absolute(named.substr(eq + 1))});
    } else {
      runs = std::atoi(arg.c_str());
    }
  }
  if (agents.empty()) agents.push_back({"", PROBE_BIN});
  // Every build of the agent, then the Go client, on the same server.
  const auto each = [&](const std::string& name, Sim& sim, int n,
                        const std::map<std::string, std::string>& env, bool memory,
                        bool lsb_alone = false) {
    for (const Agent& agent : agents) {
      if (!Road(name, sim, n, env, memory, Who::kAgent, lsb_alone, agent)) return false;
    }
    return true;
  };
  if (runs == 0) {
    for (const Agent& agent : agents) {
      if (!TracedErrorFigures(agent.path)) return 1;
    }
    return 0;
  }
  if (!kHaveGo) std::printf("go client: not built (no go found): the Go comparison is skipped\n");
  {
    Sim sim({"--accept-after", "0"});
    if (!std::filesystem::exists("/etc/lsb-release") && std::filesystem::exists(kLsbRelease)) {
      if (!each("ws://, lsb_release run", sim, runs, {}, true, true)) return 1;
    }
    // A host folder like this one's, with /etc/lsb-release: no lsb_release.
    TempDir etc;
    for (const char* f : {"debian_version", "os-release"}) {
      std::error_code ec;
      std::filesystem::copy(std::string("/etc/") + f, (etc / f), ec);
    }
    etc.Write("lsb-release", "DISTRIB_ID=Debian\nDISTRIB_RELEASE=12\n");
    if (!each("ws://, /etc/lsb-release", sim, runs, {{"HOST_ETC", etc.path()}}, false)) return 1;
    if (kHaveGo && !Road("ws://", sim, runs, {}, true, Who::kGo)) return 1;
  }
  {
    TempDir pki;
    const std::string cert = (pki / "ca.crt"), key = (pki / "ca.key");
    Shell(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
        "subjectAltName=IP:127.0.0.1 -keyout " +
        key + " -out " + cert + " 2>/dev/null");
    // A hashed folder that holds the test CA alone; the system store comes
    // from OpenSSL's defaults beside it.
    std::filesystem::create_directories((pki / "dir"));
    std::filesystem::create_symlink(
        cert, (pki / "dir/" + Shell("openssl x509 -hash -noout -in " + cert) + ".0"));
    Sim sim({"--accept-after", "0", "--cert", cert, "--key", key});
    if (sim.tls_url.empty()) {
      std::fprintf(stderr, "no wss:// server:\n%s\n", sim.Output().c_str());
      return 1;
    }
    const int tls_runs = std::max(3, runs / 4);
    const std::map<std::string, std::string> one_ca = {{"SSL_CERT_FILE", cert}},
                                             store = {{"SSL_CERT_DIR", (pki / "dir")}};
    if (!each("wss://, one CA in SSL_CERT_FILE", sim, tls_runs, one_ca, true)) return 1;
    if (kHaveGo && !Road("wss://, one CA in SSL_CERT_FILE", sim, tls_runs, one_ca, true, Who::kGo))
      return 1;
    if (!each("wss://, system store + CA in SSL_CERT_DIR", sim, tls_runs, store, true)) return 1;
    if (kHaveGo &&
        !Road("wss://, system store + CA in SSL_CERT_DIR", sim, tls_runs, store, true, Who::kGo))
      return 1;
  }
  for (const Agent& agent : agents) {
    const std::string label = agent.name.empty() ? "" : "[" + agent.name + "] ";
    const int flood = 100000;
    Sim sim({"--accept-after", "0", "--flood-unknown", std::to_string(flood)});
    Home home(sim.url());
    auto client = home.Start(agent.path);
    if (!sim.child().WaitForOutput("admission opened ", 10s)) return 1;
    const auto start = Clock::now();
    if (!sim.child().WaitForOutput("metrics connected ", 120s)) return 1;
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf(
        "%s%d unknown notifications then the acceptance: %.0f notifications/s through the agent\n",
        label.c_str(), flood, flood / secs);
    client->Signal(SIGTERM);
    client->Wait(5s);
  }
  for (const Agent& agent : agents) {
    if (!TracedErrorFigures(agent.path)) return 1;
  }
  return 0;
}
