// Runs the built probectl as a child process in a chosen working directory,
// with an environment that the machine's own agents, units, users, routes
// and settings cannot reach: an empty process table, a root of its own for
// the unit and the user database, a route tool whose default route goes
// through the loopback interface, and no configuration variables.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "child_process.h"
#include "temp_dir.h"

namespace probectl_test {

// The agent's user in the tests: a member of this test's primary group, so
// that group bits reach it without changing any owner.
inline constexpr uid_t kProbeUid = 4321;

// This test's user as probectl names it: "root (uid 0)", "tester (uid 1000)".
inline std::string Me() {
  return ::getuid() == 0 ? std::string("root (uid 0)")
                         : "tester (uid " + std::to_string(::getuid()) + ")";
}

// A root for HOST_ROOT: the user database with root, this test's user and
// probe, and optionally the service unit.
class FakeRoot {
 public:
  FakeRoot() {
    const std::string uid = std::to_string(::getuid()), gid = std::to_string(::getgid());
    std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";
    std::string group = ::getgid() == 0 ? "root:x:0:probe\n" : "root:x:0:\n";
    if (::getuid() != 0) passwd += "tester:x:" + uid + ":" + gid + "::/:/bin/sh\n";
    if (::getgid() != 0) group += "tester:x:" + gid + ":probe\n";
    // probe's own group has its number.
    const std::string probe = std::to_string(kProbeUid);
    passwd += "probe:x:" + probe + ":" + probe + "::/nonexistent:/usr/sbin/nologin\n";
    group += "probe:x:" + probe + ":\n";
    dir_.Write("etc/passwd", passwd);
    dir_.Write("etc/group", group);
  }
  // The unit as the package installs it, running the agent in `config_dir`.
  void InstallPackageUnit(const std::string& config_dir, const std::string& extra = "") const {
    InstallUnit("/lib/systemd/system/Probe.service",
                "[Unit]\nDescription=Probe Service of Nimbrel\n\n[Service]\nType=simple\n"
                "User=probe\nGroup=probe\nWorkingDirectory=" +
                    config_dir + "\nExecStart=/usr/bin/probe -config-dir=.\n" + extra +
                    "\n[Install]\nWantedBy=multi-user.target\n");
  }
  void InstallUnit(const std::string& host_path, const std::string& text) const {
    dir_.Write(host_path.substr(1), text);
  }
  const std::string& path() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_;
};

// A folder with `route` and `ip` for PATH.
class FakeTools {
 public:
  // Both tools fail when `routes` is false: a host without a default route.
  explicit FakeTools(bool routes = true) {
    if (routes) {
      testsupport::WriteLoopbackRoute(dir_);
    } else {
      dir_.Script("bin/route", "echo 'Kernel IP routing table'\nexit 0\n");
      dir_.Script("bin/ip", "echo '192.0.2.0/24 dev eth0 proto kernel scope link'\n");
    }
  }
  std::string Path() const { return (dir_ / "bin") + ":" + std::string(std::getenv("PATH")); }

 private:
  testsupport::TempDir dir_;
};

struct Ran {
  int status = -1;
  std::string out, err;
};

// `env` adds to (or replaces in) the quiet environment; HOST_PROC defaults to
// an empty directory, HOST_ROOT to a FakeRoot without a unit, PATH to
// FakeTools' first.
inline Ran RunProbectl(const std::vector<std::string>& args, const std::string& cwd,
                       std::map<std::string, std::string> env = {}) {
  static testsupport::TempDir empty_proc;
  static FakeRoot root;
  static FakeTools tools;
  env.try_emplace("HOST_PROC", empty_proc.path());
  env.try_emplace("HOST_ROOT", root.path());
  env.try_emplace("PATH", tools.Path());
  env.try_emplace("TZ", "UTC");
  testsupport::ChildOptions options;
  options.cwd = cwd;
  options.env = env;
  for (const char* name : {"CONFIG_ENV_PREFIX", "SSL_CERT_FILE", "SSL_CERT_DIR", "_CENTRAL_URL",
                           "_Central_URL", "_DOMAIN_APIKEY", "_TEMPKEY", "_DENYDATE", "_ID",
                           "_ENCODING", "_LEVEL", "JOURNAL_STREAM"}) {
    if (!env.contains(name)) options.unset_env.push_back(name);
  }
  std::vector<std::string> argv = {PROBECTL};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::Child child(argv, options);
  Ran ran;
  if (auto st = child.Wait(std::chrono::seconds(30)))
    ran.status = testsupport::Child::ExitCode(*st);
  ran.out = child.Output();
  ran.err = child.Error();
  return ran;
}

// `text` with every `from` replaced by `to`.
inline std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// `text` with every "{dir}" replaced by `dir`, "{me}" by Me(), "{uid}" and
// "{gid}" by this test's.
inline std::string Fill(std::string text, const std::string& dir) {
  text = ReplaceAll(std::move(text), "{dir}", dir);
  text = ReplaceAll(std::move(text), "{me}", Me());
  text = ReplaceAll(std::move(text), "{uid}", std::to_string(::getuid()));
  return ReplaceAll(std::move(text), "{gid}", std::to_string(::getgid()));
}

}  // namespace probectl_test
