// Test support for runs of the real agent: a fake route tool whose default
// route goes through the loopback interface (which every machine has), and
// the substitute central server as a child process.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace testsupport {

// Writes `bin/route` into `dir`; put dir/bin first on PATH.
inline void WriteLoopbackRoute(const TempDir& dir) {
  dir.Write("bin/route",
            "#!/bin/sh\n"
            "echo 'Kernel IP routing table'\n"
            "echo 'Destination     Gateway         Genmask         Flags Metric Ref    Use Iface'\n"
            "echo '0.0.0.0         127.0.0.1       0.0.0.0         UG    0      0        0 lo'\n",
            0755);
}

// Ends `agent` with SIGTERM; its exit code, or -1 when it is still running
// after `within`.
inline int StopAgent(Child& agent, std::chrono::milliseconds within) {
  agent.Signal(SIGTERM);
  const auto st = agent.Wait(within);
  return st ? Child::ExitCode(*st) : -1;
}

// A working directory for the agent at `binary`: logging.json (console lines
// on standard error), the loopback route tool in bin/ and conf/config.json
// for the central server at `url`. `central_extra` follows "entryPoints" in
// the "central" object, e.g. R"(,"reconnect":{"enabled":true})".
class AgentHome {
 public:
  AgentHome(std::string binary, const std::string& url, const std::string& central_extra = "")
      : binary_(std::move(binary)) {
    dir_.Write("logging.json",
               R"({"level":"debug","encoding":"console","encoderConfig":{"messageKey":"msg",)"
               R"("levelKey":"level","levelEncoder":"capital"},"outputPaths":["stderr"],)"
               R"("errorOutputPaths":["stderr"]})");
    WriteLoopbackRoute(dir_);
    dir_.Write("conf/config.json", R"({"domain":{"apiKey":"e2e-api-key"},"central":{"url":")" +
                                       url + R"(","entryPoints":{})" + central_extra + "}}");
  }
  // Runs the agent with -config-dir conf; `env` is added to the environment.
  // `launcher` comes before the agent's own command line (such as "ip netns
  // exec NAME"), and must exec it in its place.
  std::unique_ptr<Child> Start(const std::map<std::string, std::string>& env = {},
                               std::vector<std::string> launcher = {}) {
    launcher.insert(launcher.end(), {binary_, "-config-dir", "conf"});
    return std::make_unique<Child>(launcher, Options(env));
  }
  // The configuration directory.
  std::string Dir() const { return dir_ / "conf"; }
  std::string Read(const std::string& name) const { return dir_.Read("conf/" + name); }
  void Write(const std::string& name, const std::string& content) const {
    dir_.Write("conf/" + name, content, 0600);
  }
  bool Has(const std::string& name) const {
    return access((dir_ / ("conf/" + name)).c_str(), F_OK) == 0;
  }
  // The working directory, holding logging.json, bin/ and conf/.
  const TempDir& dir() const { return dir_; }
  // The options Start runs the agent with: the working directory and the
  // route tool first on PATH, `env` added.
  ChildOptions Options(const std::map<std::string, std::string>& env = {}) const {
    ChildOptions options;
    options.cwd = dir_.path();
    options.env = env;
    options.env["PATH"] = (dir_ / "bin") + ":" + std::string(getenv("PATH"));
    return options;
  }

 private:
  std::string binary_;
  TempDir dir_;
};

// The substitute server at `binary`, listening on a free port of 127.0.0.1
// unless `args` name another address; with `options.stdin_pipe`, operator
// commands go to child().WriteStdin. `launcher`, as for AgentHome::Start.
class SimProcess {
 public:
  SimProcess(const std::string& binary, std::vector<std::string> args,
             std::vector<std::string> launcher = {}, const ChildOptions& options = {}) {
    using namespace std::chrono_literals;
    args.insert(args.begin(), {binary, "--listen", "127.0.0.1:0"});
    args.insert(args.begin(), launcher.begin(), launcher.end());
    child_ = std::make_unique<Child>(args, options);
    child_->WaitForOutput("\n", 5s);
    const std::string out = child_->Output();
    const size_t at = out.find("ws://");
    if (at != std::string::npos) url_ = out.substr(at, out.find('\n', at) - at);
  }
  ~SimProcess() {
    using namespace std::chrono_literals;
    child_->Signal(SIGTERM);
    child_->Wait(5s);
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  const std::string& url() const { return url_; }
  // "127.0.0.1:PORT", for a restart on the same port.
  std::string Address() const { return url_.substr(url_.find("//") + 2); }
  Child& child() { return *child_; }
  std::string Output() { return child_->Output(); }
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
    return child_->WaitForOutput(text, timeout);
  }
  // The `index`-th word after `prefix` on the first line that starts with it.
  std::string Word(const std::string& prefix, size_t index = 0) {
    std::istringstream in(child_->Output());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) != 0) continue;
      std::istringstream words(line.substr(prefix.size()));
      std::string w;
      for (size_t i = 0; i <= index; ++i) words >> w;
      return w;
    }
    return "";
  }
  // How many lines start with `prefix`.
  size_t Count(const std::string& prefix) {
    size_t n = 0;
    std::istringstream in(child_->Output());
    for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  std::unique_ptr<Child> child_;
  std::string url_;
};

}  // namespace testsupport
