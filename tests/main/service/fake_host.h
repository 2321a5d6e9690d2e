// A pretend host for the service controller: a temporary root directory
// laid out like the directories the controller touches, and a command
// runner that plays id and the init system's tools. The tools' answers
// follow a running flag that start and stop change; every call is
// recorded.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "main/service/command_runner.h"
#include "main/service/service.h"
#include "temp_dir.h"

namespace main_unit::service::testing {

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Answers like the real tools would for a service named "Probe".
class FakeInit final : public CommandRunner {
 public:
  using Handler = std::function<commons::Result<CommandOutput>(const std::vector<std::string>&)>;

  Variant variant = Variant::kSystemd;
  bool running = false;
  int pid = 1234;
  // What `id -g` prints, and its exit status; `id_missing` makes it unrunnable.
  std::string id_output = "0\n";
  int id_status = 0;
  bool id_missing = false;
  // Per command line ("systemctl enable Probe.service"): a replacement.
  std::map<std::string, Handler> overrides;
  std::vector<std::string> calls;

  commons::Result<CommandOutput> Run(std::string_view program,
                                     const std::vector<std::string>& args) override {
    std::string line(program);
    for (const auto& a : args) line += " " + a;
    calls.push_back(line);
    if (auto it = overrides.find(line); it != overrides.end()) return it->second(args);
    if (program == "id") {
      if (id_missing)
        return commons::Fail("command [id -g] failed: id not found in the search path");
      return CommandOutput{id_status, id_output, ""};
    }
    const std::string p = std::to_string(pid);
    switch (variant) {
      case Variant::kSystemd:
        if (line == "systemctl status Probe.service") {
          if (running) {
            return CommandOutput{0,
                                 "* Probe.service - Probe Service of Nimbrel\n"
                                 "   Loaded: loaded (/etc/systemd/system/Probe.service; enabled)\n"
                                 "   Active: active (running) since Mon 2024-01-01 10:00:00 UTC\n"
                                 " Main PID: " +
                                     p + " (probe)\n",
                                 ""};
          }
          return CommandOutput{3, "   Active: inactive (dead)\n", ""};
        }
        if (line == "systemctl start Probe.service") return Set(true);
        if (line == "systemctl stop Probe.service") return Set(false);
        if (line == "systemctl daemon-reload" || line == "systemctl enable Probe.service" ||
            line == "systemctl disable Probe.service") {
          return CommandOutput{0, "", ""};
        }
        break;
      case Variant::kSysV:
        if (line == "service Probe status") {
          if (running) return CommandOutput{0, "Probe (pid  " + p + ") is running...\n", ""};
          return CommandOutput{3, "Probe is stopped\n", ""};
        }
        if (line == "service Probe start") return Set(true);
        if (line == "service Probe stop") return Set(false);
        break;
      case Variant::kUpstart:
        if (line == "status Probe") {
          // upstart's status succeeds for a stopped job too.
          if (running) return CommandOutput{0, "Probe start/running, process " + p + "\n", ""};
          return CommandOutput{0, "Probe stop/waiting\n", ""};
        }
        if (line == "start Probe") return Set(true);
        if (line == "stop Probe") return Set(false);
        break;
    }
    return commons::Fail("command [" + line + "] failed: not expected by the fake host");
  }

 private:
  commons::Result<CommandOutput> Set(bool now_running) {
    running = now_running;
    return CommandOutput{0, "", ""};
  }
};

// A root directory with the host directories of one variant and a fake
// init system to go with it.
struct FakeHost {
  testsupport::TempDir dir;
  std::shared_ptr<FakeInit> init = std::make_shared<FakeInit>();
  // Where install pretends to run; the test's own when empty.
  std::optional<std::string> working_directory = std::string("/etc/nimbrel");

  explicit FakeHost(Variant v, std::string exe = "/usr/local/bin/probe") {
    init->variant = v;
    namespace fs = std::filesystem;
    const fs::path r = dir.path();
    fs::create_directories(r / "etc/systemd/system");
    fs::create_directories(r / "etc/init.d");
    fs::create_directories(r / "etc/init");
    fs::create_directories(r / "sbin");
    for (int level = 0; level <= 6; ++level) {
      fs::create_directories(r / ("etc/rc" + std::to_string(level) + ".d"));
    }
    if (v == Variant::kSystemd) fs::create_directories(r / "run/systemd/system");
    if (v == Variant::kUpstart) WriteFile(r / "sbin/initctl", "");
    fs::create_directories(r / "proc/self");
    fs::create_symlink(exe, r / "proc/self/exe");
  }

  std::filesystem::path root() const { return dir.path(); }

  Service NewService(std::optional<std::string> search_path = std::string("/nonexistent")) {
    Platform platform{root(), init, std::move(search_path), working_directory};
    auto service = Service::New("Probe", "Probe Service of Nimbrel", {}, platform);
    if (!service) std::abort();
    return std::move(*service);
  }

  std::filesystem::path Definition() const {
    switch (init->variant) {
      case Variant::kSystemd:
        return root() / "etc/systemd/system/Probe.service";
      case Variant::kSysV:
        return root() / "etc/init.d/Probe";
      case Variant::kUpstart:
        return root() / "etc/init/Probe.conf";
    }
    return {};
  }

  // Every file or link below `rel`, as paths relative to the root.
  std::vector<std::string> Entries(const std::string& rel) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(root() / rel)) {
      out.push_back(std::filesystem::relative(e.path(), root()).string());
    }
    return out;
  }
};

}  // namespace main_unit::service::testing
