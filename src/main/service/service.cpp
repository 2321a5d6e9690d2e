// The service controller: picks the host's init system once, then installs,
// removes, starts, stops and reports the agent through that system's files and
// tools, every one reached through the root directory and the runner that tests
// replace.
#include "main/service/service.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <regex>

#include "commons/ascii.h"
#include "commons/atomic_file.h"
#include "commons/decimal.h"
#include "commons/fd.h"
#include "commons/path.h"
#include "commons/process.h"
#include "main/service/internal/definitions.h"

namespace main_unit::service {
namespace {

// Runs the agent's service life through one `Impl` that `Service::New` fills and that later calls
// only read. Each operation first checks privilege and then whether the definition file exists,
// and stops at the first failure with an `Outcome` that carries both a text and an error.
// `Install` goes on to collect and check the fields before it writes anything; `Start` and `Stop`
// share `Control`, which compares the wanted state with the tool's answer. File access goes
// through `Host`, so it lands under the root, while commands go through the runner and name the
// service without that root.
std::string FoldName(std::string_view name) {
  std::string out;
  bool in_space = false;
  // Outer white space goes first, so no "_" can come from it; each inner run then gives one: "  my
  // \t agent " becomes "my_agent".
  for (char c : commons::TrimSpace(name)) {
    if (commons::AsciiSpace(c)) {
      if (!in_space) out += '_';
      in_space = true;
    } else {
      out += c;
      in_space = false;
    }
  }
  return out;
}

// Takes the error number as an argument, so that `errno` is read at the call, before the
// formatting here can change it.
commons::Error OsError(std::string_view op, const std::filesystem::path& path, int err) {
  return commons::Error(fmt::format("{} {}: {}", op, path.string(), std::strerror(err)));
}

// For messages only: the arguments are joined by blanks without quoting, as in "systemctl enable
// agent.service".
std::string Describe(std::string_view program, const std::vector<std::string>& args) {
  std::string text(program);
  for (const auto& a : args) text.append(" ").append(a);
  return text;
}

// Definitions run the agent as root: their modes are fixed, never left to
// the file-creation mask (under umask 000 a unit would be world-writable).
// Init scripts and upstart jobs are 0755, the systemd unit 0644.
constexpr commons::ReplaceModes kExecutable{.forced = 0755};
constexpr commons::ReplaceModes kUnit{.forced = 0644};

// `dir` ends in a slash because `Install` and `Remove` simply join the parts: "/etc/rc3.d/" +
// "S87" + "agent" gives "/etc/rc3.d/S87agent". Init calls S links with start and K links with
// stop, in the order of their numbers. Both methods must build the same names, or links stay
// behind.
struct RunLevelLink {
  std::string_view dir;
  std::string_view prefix;
};

// Start links for the multi-user run levels, then stop links for halt,
// single-user and reboot.
constexpr RunLevelLink kRunLevelLinks[] = {
    {"/etc/rc2.d/", "S87"}, {"/etc/rc3.d/", "S87"}, {"/etc/rc4.d/", "S87"}, {"/etc/rc5.d/", "S87"},
    {"/etc/rc0.d/", "K17"}, {"/etc/rc1.d/", "K17"}, {"/etc/rc6.d/", "K17"},
};

}  // namespace

struct Service::Impl {
  std::string name;
  std::string description;
  std::vector<std::string> dependencies;
  Variant variant = Variant::kSysV;
  std::filesystem::path root;
  std::shared_ptr<CommandRunner> runner;
  std::optional<std::string> search_path;
  std::optional<std::string> working_directory;

  // A fixed absolute path of the host, taken under the root.
  std::filesystem::path Host(std::string_view absolute) const {
    // The leading slash has to go: joining an absolute path would replace the root instead of
    // extending it. With root "/tmp/t", "/etc/init.d/agent" becomes "/tmp/t/etc/init.d/agent".
    return root / std::filesystem::path(absolute).relative_path();
  }

  // Gives the path without the root; code that touches the file wraps it in `Host`.
  std::string DefinitionPath() const {
    switch (variant) {
      case Variant::kSystemd:
        return "/etc/systemd/system/" + name + ".service";
      case Variant::kSysV:
        return "/etc/init.d/" + name;
      case Variant::kUpstart:
        return "/etc/init/" + name + ".conf";
    }
    return {};
  }

  // Only the definition file counts, not whether the service is enabled. `stat` follows links, so
  // a dangling link counts as not installed, as does any other error of the call.
  bool Installed() const {
    struct stat st;
    return ::stat(Host(DefinitionPath()).c_str(), &st) == 0;
  }

  // The prefix brings its own trailing blank, and the user sees the description, not the service
  // name: "Install " and "Agent" give "Install Agent:" and the mark.
  Outcome Failed(std::string_view prefix, commons::Error error) const {
    return {fmt::format("{}{}:{}", prefix, description, kFailureMark), std::move(error)};
  }
  Outcome Succeeded(std::string_view prefix) const {
    return {fmt::format("{}{}:{}", prefix, description, kSuccessMark), std::nullopt};
  }

  // Asks `id -g` through the runner, so the answer is the group id and can be supplied by a test.
  // A tool that fails or prints no number means an unsupported system; only a number other than 0
  // gives the privilege error. The trim is needed because the output ends in a newline.
  commons::Status CheckPrivilege() const {
    auto out = runner->Run("id", {"-g"});
    if (!out || out->exit_status != 0) return commons::Fail(std::string(kErrUnsupportedSystem));
    const std::string_view digits = commons::TrimSpace(out->output);
    const auto gid = commons::ParseDecimal<std::uint32_t>(digits);
    if (!gid) return commons::Fail(std::string(kErrUnsupportedSystem));
    if (*gid != 0) return commons::Fail(std::string(kErrNotRoot));
    return {};
  }

  // Runs a tool whose output does not matter; its failure is an error.
  commons::Status RunTool(std::string_view program, const std::vector<std::string>& args) const {
    auto out = runner->Run(program, args);
    if (!out) return commons::Fail(out.error());
    if (out->exit_status == 0) return {};
    // The message reads like "command [systemctl daemon-reload] failed: exit status 1: reason".
    std::string text = fmt::format("command [{}] failed: exit status {}", Describe(program, args),
                                   out->exit_status);
    std::string_view errors = commons::TrimSpace(out->errors);
    // Keeps just the first line of the tool's error output, so the message stays on one line. The
    // trim above has already dropped leading blank lines, which would otherwise make that first
    // line empty.
    if (const auto eol = errors.find('\n'); eol != std::string_view::npos) {
      errors = commons::TrimSpace(errors.substr(0, eol));
    }
    if (!errors.empty()) text.append(": ").append(errors);
    return commons::Fail(std::move(text));
  }

  // Looks for the service name in the search path first and falls back to the running executable,
  // so an installed copy wins over the one that runs the install.
  commons::Result<std::string> ProgramPath() const {
    // A search path that is set but empty is still used as given; only an unset one gives way to
    // the process's own.
    const std::string path = search_path ? *search_path : commons::SearchPath();
    if (auto found = commons::LookPath(name, path)) {
      std::error_code ec;
      // The definition needs a path that holds from any directory. If it cannot be made absolute,
      // the path goes on as found.
      auto absolute = std::filesystem::absolute(*found, ec);
      return ec ? *found : absolute.string();
    }
    const auto link = Host("/proc/self/exe");
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(OsError("readlink", link, errno));
    // `readlink` cuts a long target without an error, so a full buffer may hold only part of it. A
    // target of exactly 4096 bytes is therefore refused too.
    if (static_cast<std::size_t>(n) == target.size()) {
      return std::unexpected(OsError("readlink", link, ENAMETOOLONG));
    }
    // `readlink` writes no terminator; its count alone says where the path ends.
    target.resize(static_cast<std::size_t>(n));
    return target;
  }

  // Where the installed service starts the agent: where install runs,
  // since that is where it found logging.json and config.json.
  commons::Result<std::string> WorkingDirectory() const {
    if (working_directory) return commons::CleanSegments(*working_directory);
    char buf[PATH_MAX];
    // Fails when the current directory has been deleted or its path does not fit the buffer.
    if (::getcwd(buf, sizeof buf) == nullptr) {
      return commons::Fail(fmt::format("getcwd: {}", std::strerror(errno)));
    }
    return commons::CleanSegments(buf);
  }

  struct Running {
    bool running = false;
    std::string text;
  };

  // Asks the init system's own tool and searches its output for two patterns, one for the state
  // and one for the process id. A tool that cannot run or exits with another status than 0 counts
  // as stopped, which is also how `systemctl status` answers for an inactive unit.
  Running RunningState() const {
    std::string program;
    std::vector<std::string> args;
    std::string running_pattern;
    std::string pid_pattern;
    switch (variant) {
      case Variant::kSystemd:
        program = "systemctl";
        args = {"status", name + ".service"};
        running_pattern = "Active: active";
        pid_pattern = "Main PID: ([0-9]+)";
        break;
      case Variant::kSysV:
        program = "service";
        args = {name, "status"};
        running_pattern = name;
        // The two blanks are part of the pattern: it finds 812 in "(pid  812)", not in "(pid
        // 812)".
        pid_pattern = "pid  ([0-9]+)";
        break;
      case Variant::kUpstart:
        program = "status";
        args = {name};
        // Upstart prints a line such as "agent start/running, process 812".
        running_pattern = name + " start/running";
        pid_pattern = "process ([0-9]+)";
        break;
    }
    Running stopped{false, "Service is stopped"};
    auto out = runner->Run(program, args);
    if (!out || out->exit_status != 0) return stopped;
    try {
      if (!std::regex_search(out->output, std::regex(running_pattern))) return stopped;
      // The match points into `out->output`, so that string must stay in place until the id is
      // copied out.
      std::smatch pid;
      if (std::regex_search(out->output, pid, std::regex(pid_pattern))) {
        return {true, fmt::format("Service (pid  {}) is running...", pid[1].str())};
      }
    } catch (const std::regex_error&) {
      // A name that is no valid expression matches nothing.
      return stopped;
    }
    // The state matched but no process id did; the service still counts as running.
    return {true, "Service is running..."};
  }

  // Each system wants its own word order. For "start" and "agent" these are "systemctl start
  // agent.service", "service agent start" and "start agent".
  std::pair<std::string, std::vector<std::string>> ControlCommand(std::string_view verb) const {
    switch (variant) {
      case Variant::kSystemd:
        return {"systemctl", {std::string(verb), name + ".service"}};
      case Variant::kSysV:
        return {"service", {name, std::string(verb)}};
      case Variant::kUpstart:
        return {std::string(verb), {name}};
    }
    return {};
  }

  // Registers the agent without starting it. Everything that can be checked is checked before the
  // first write, so a refusal up to that point leaves the host as it was.
  Outcome Install(const std::vector<std::string>& arguments) const {
    constexpr std::string_view kPrefix = "Install ";
    if (auto s = CheckPrivilege(); !s) return Failed(kPrefix, s.error());
    // An existing definition is never overwritten; it takes a `Remove` first.
    if (Installed()) return Failed(kPrefix, commons::Error(std::string(kErrAlreadyInstalled)));
    auto path = ProgramPath();
    if (!path) return Failed(kPrefix, path.error());
    auto dir = WorkingDirectory();
    if (!dir) return Failed(kPrefix, dir.error());
    internal::DefinitionFields fields{name, description, dependencies, *path, arguments, *dir};
    // The renderers below write the fields unchecked, so this call must stay ahead of them.
    if (auto s = internal::CheckDefinitionFields(fields); !s) return Failed(kPrefix, s.error());

    const auto target = Host(DefinitionPath());
    switch (variant) {
      case Variant::kSystemd: {
        if (auto s = commons::ReplaceFile(target.string(), internal::SystemdUnit(fields), kUnit);
            !s) {
          return Failed(kPrefix, s.error());
        }
        // systemd has to reload its units before it is asked to enable the new one.
        if (auto s = RunTool("systemctl", {"daemon-reload"}); !s) return Failed(kPrefix, s.error());
        if (auto s = RunTool("systemctl", {"enable", name + ".service"}); !s) {
          return Failed(kPrefix, s.error());
        }
        break;
      }
      case Variant::kSysV: {
        if (auto s =
                commons::ReplaceFile(target.string(), internal::SysVScript(fields), kExecutable);
            !s) {
          return Failed(kPrefix, s.error());
        }
        // The links hold the path as the host sees it, without the root, because init follows them
        // from the real "/".
        const std::string script = DefinitionPath();
        for (const auto& link : kRunLevelLinks) {
          // A missing run-level directory is no failure (the result is looked
          // at only because fortified headers insist).
          const auto at = Host(std::string(link.dir) + std::string(link.prefix) + name);
          if (::symlink(script.c_str(), at.c_str()) != 0) continue;
        }
        break;
      }
      // Writing the job file is the whole installation here; no tool is run.
      case Variant::kUpstart: {
        if (auto s =
                commons::ReplaceFile(target.string(), internal::UpstartJob(fields), kExecutable);
            !s) {
          return Failed(kPrefix, s.error());
        }
        break;
      }
    }
    return Succeeded(kPrefix);
  }

  // Takes the service out of the boot sequence and deletes its definition; it issues no stop
  // command of its own.
  Outcome Remove() const {
    constexpr std::string_view kPrefix = "Removing ";
    if (auto s = CheckPrivilege(); !s) return Failed(kPrefix, s.error());
    if (!Installed()) return Failed(kPrefix, commons::Error(std::string(kErrNotInstalled)));
    const auto target = Host(DefinitionPath());
    if (variant == Variant::kSystemd) {
      // Runs while the unit file still exists for systemctl to read. If it fails, the file stays
      // and `Remove` can be tried again.
      if (auto s = RunTool("systemctl", {"disable", name + ".service"}); !s) {
        return Failed(kPrefix, s.error());
      }
    }
    if (::unlink(target.c_str()) != 0) return Failed(kPrefix, OsError("remove", target, errno));
    if (variant == Variant::kSysV) {
      // Results are ignored because `Install` may have skipped links whose directory was missing.
      for (const auto& link : kRunLevelLinks) {
        const auto at = Host(std::string(link.dir) + std::string(link.prefix) + name);
        (void)::unlink(at.c_str());
      }
    }
    return Succeeded(kPrefix);
  }

  // `want_running` is the state that `verb` leads to; being in that state already is an error. An
  // unknown state reads as stopped, so a start is then tried while a stop reports that the service
  // has already been stopped. Success means that the tool exited with 0; the state is not asked
  // for again.
  Outcome Control(std::string_view prefix, std::string_view verb, bool want_running) const {
    if (auto s = CheckPrivilege(); !s) return Failed(prefix, s.error());
    if (!Installed()) return Failed(prefix, commons::Error(std::string(kErrNotInstalled)));
    const bool running = RunningState().running;
    if (want_running && running) {
      return Failed(prefix, commons::Error(std::string(kErrAlreadyRunning)));
    }
    if (!want_running && !running) {
      return Failed(prefix, commons::Error(std::string(kErrAlreadyStopped)));
    }
    auto [program, args] = ControlCommand(verb);
    if (auto s = RunTool(program, args); !s) return Failed(prefix, s.error());
    return Succeeded(prefix);
  }

  // A stopped service is a normal answer without an error. Lack of privilege gives an empty text,
  // so only the error tells.
  Outcome Status() const {
    if (auto s = CheckPrivilege(); !s) return {"", s.error()};
    if (!Installed()) {
      return {"Status could not defined", commons::Error(std::string(kErrNotInstalled))};
    }
    return {RunningState().text, std::nullopt};
  }
};

commons::Result<Service> Service::New(std::string_view name, std::string_view description,
                                      std::vector<std::string> dependencies, Platform platform) {
  auto impl = std::make_unique<Impl>();
  impl->name = FoldName(name);
  impl->description = std::string(description);
  impl->dependencies = std::move(dependencies);
  // An empty root would make the paths from `Host` relative to the current directory.
  impl->root = platform.root.empty() ? std::filesystem::path("/") : platform.root;
  impl->runner = platform.runner ? std::move(platform.runner) : NewSystemRunner();
  impl->search_path = std::move(platform.search_path);
  impl->working_directory = std::move(platform.working_directory);

  struct stat st;
  // This directory exists while systemd is the running init system, so it is tested first: a host
  // may have initctl as well.
  if (::lstat(impl->Host("/run/systemd/system").c_str(), &st) == 0) {
    impl->variant = Variant::kSystemd;
  } else if (::stat(impl->Host("/sbin/initctl").c_str(), &st) != 0) {
    impl->variant = Variant::kSysV;
  } else {
    impl->variant = Variant::kUpstart;
  }
  return Service(std::move(impl));
}

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because `unique_ptr` needs the complete `Impl` to
// delete it. A moved-from `Service` has no `Impl`, so it may only be destroyed or assigned to.
Service::Service(Service&&) noexcept = default;
Service& Service::operator=(Service&&) noexcept = default;
Service::~Service() = default;

Outcome Service::Install(const std::vector<std::string>& arguments) {
  return impl_->Install(arguments);
}
Outcome Service::Remove() { return impl_->Remove(); }
Outcome Service::Start() { return impl_->Control("Starting ", "start", true); }
Outcome Service::Stop() { return impl_->Control("Stopping ", "stop", false); }
Outcome Service::Status() { return impl_->Status(); }

const std::string& Service::name() const { return impl_->name; }
Variant Service::variant() const { return impl_->variant; }
std::string Service::DefinitionPath() const { return impl_->DefinitionPath(); }

}  // namespace main_unit::service
