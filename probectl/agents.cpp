// Reading /proc/PID/cmdline and /proc/PID/cwd of every process to find the
// agents that use a configuration directory.
#include "probectl/agents.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "commons/path.h"
#include "main/command_line.h"
#include "shared/config/util.h"

namespace probectl {
namespace {

// ReadSmall tests this after each append, so the text can end up to one 4096-byte buffer beyond
// it. A longer command line is cut there, not rejected.
constexpr size_t kCmdlineLimit = size_t{256} * 1024;

std::optional<std::string> ReadSmall(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, since HOST_PROC may point outside the real
  // /proc.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kCmdlineLimit) break;
  }
  ::close(fd);
  return data;
}

// Each argument ends in a NUL, so the last NUL adds no empty argument, while one between two NULs
// is kept: "probe\0\0x\0" gives "probe", "" and "x".
std::vector<std::string> SplitNul(const std::string& data) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    out.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string RealOrSame(const std::string& path) {
  char real[PATH_MAX];
  return ::realpath(path.c_str(), real) ? std::string(real) : path;
}

std::string ConfigDirOption(const std::vector<std::string>& args) {
  std::string dir = ".";
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" and a word without a dash are arguments, which end the options; what follows them
    // is not read.
    if (arg.size() < 2 || arg[0] != '-') break;
    const size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;
    std::string name = arg.substr(dashes);
    // Stays unset without "=", so that "--config-dir=" gives an empty value and does not swallow
    // the next argument.
    std::optional<std::string> value;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name != "config-dir") break;  // the agent would not have started
    if (!value) {
      if (i + 1 >= args.size()) break;
      // Stepping over the value keeps one that starts with "-" from being read as an option. With
      // "probe --config-dir /a -config-dir=/b" the loop sets "/a", then "/b", and returns "/b".
      value = args[++i];
    }
    dir = *value;
  }
  return dir;
}

std::string ProcRoot() {
  const char* root = std::getenv("HOST_PROC");
  return root && *root ? std::string(root) : std::string("/proc");
}

std::vector<AgentProcess> FindAgents(const std::string& proc_root) {
  std::vector<AgentProcess> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(proc_root.c_str()), &::closedir);
  if (!dir) return out;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string base = proc_root + "/" + name;
    const auto cmdline = ReadSmall(base + "/cmdline");
    // The process may have ended since the listing, or its entry may not be readable; an empty
    // command line, as kernel threads have, is skipped below likewise.
    if (!cmdline) continue;
    const std::vector<std::string> args = SplitNul(*cmdline);
    if (args.empty()) continue;
    const size_t slash = args[0].rfind('/');
    const std::string program = slash == std::string::npos ? args[0] : args[0].substr(slash + 1);
    if (program != "probe") continue;
    if (args.size() > 1 && main_unit::IsCommandWord(args[1])) continue;
    AgentProcess agent;
    agent.pid = static_cast<pid_t>(std::atol(name.c_str()));
    struct stat st {};
    if (::stat(base.c_str(), &st) == 0) agent.uid = st.st_uid;
    const std::string option = ConfigDirOption(args);
    if (option.starts_with("/")) {
      agent.config_dir = commons::CleanPath(option);
    } else if (!option.starts_with("$")) {
      char cwd[PATH_MAX];
      // readlink does not end the text with a NUL, so its length `n` is used. When it fails,
      // config_dir stays unset and AgentsFor counts the process as a possible user of the
      // directory.
      const ssize_t n = ::readlink((base + "/cwd").c_str(), cwd, sizeof cwd - 1);
      if (n > 0) {
        agent.config_dir =
            commons::CleanPath(std::string(cwd, static_cast<size_t>(n)) + "/" + option);
      }
    }
    out.push_back(std::move(agent));
  }
  return out;
}

std::vector<AgentProcess> AgentsFor(const std::vector<AgentProcess>& agents,
                                    const std::string& config_dir) {
  std::vector<AgentProcess> out;
  const std::string real = RealOrSame(config_dir);
  for (const AgentProcess& a : agents) {
    // The plain comparison comes first and saves resolving links when the texts agree already.
    if (!a.config_dir || *a.config_dir == config_dir || RealOrSame(*a.config_dir) == real) {
      out.push_back(a);
    }
  }
  return out;
}

std::optional<std::string> RunningAgentRefusal(const std::string& config_dir) {
  // Takes in processes whose directory is unknown too, so one of them is enough for a refusal.
  const auto running = AgentsFor(FindAgents(ProcRoot()), config_dir);
  if (running.empty()) return std::nullopt;
  return fmt::format(
      "an agent runs with {} (process {}); it would write its own state over the change: stop it "
      "first, or give --force",
      config_dir, running.front().pid);
}

}  // namespace probectl
