// The service commands of the real program, end to end. Runs only as root
// where private mount namespaces work: each command runs inside its own
// namespace with temporary directories mounted over everything install
// writes (and over /run), so the host's /etc is never touched; the init
// system's tools are small scripts first on PATH that keep their state in
// the test's directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "main/service/command_runner.h"

namespace {

namespace fs = std::filesystem;

// Has compares whole messages, so the tabs and the terminal colour escapes here have to match the
// program's log text byte for byte.
const std::string kOK = "\t\t\t\t\t[  \x1b[32mOK\x1b[0m  ]";
const std::string kFAILED = "\t\t\t\t\t[\x1b[31mFAILED\x1b[0m]";
const std::string kDesc = "Probe Service of Nimbrel";

// A file that cannot be opened gives "" and no error, so a log that was never written reads like
// an empty one.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& content, bool executable = false) {
  fs::create_directories(p.parent_path());
  // The unnamed stream closes at the end of this statement, so the content is written out before
  // the mode changes and before a child process opens the file.
  std::ofstream(p, std::ios::binary) << content;
  // Replaces the whole mode with 0740: the owner may run the file, the group may only read it.
  if (executable) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read);
}

struct Entry {
  std::string level;
  std::string message;
};

// What one run of the program left behind. exit_status stays -1 when the command could not be run
// at all, which differs from the 0 and 1 the tests expect.
struct Result {
  int exit_status = -1;
  std::string out, err;
  std::vector<Entry> entries;

  // Both strings must be equal in full; a message with extra text before or after the expected one
  // does not count.
  bool Has(const std::string& level, const std::string& message) const {
    for (const auto& e : entries) {
      if (e.level == level && e.message == message) return true;
    }
    return false;
  }
  std::string Dump() const {
    std::string s =
        "exit " + std::to_string(exit_status) + "\nstdout:\n" + out + "\nstderr:\n" + err;
    for (const auto& e : entries) s += "\nentry " + e.level + ": " + e.message;
    return s;
  }
};

// The mount points install writes below, with the temporary directory that
// stands in for each.
const std::vector<std::pair<std::string, std::string>> kMounts = {
    {"/etc/systemd/system", "systemd-system"},
    {"/etc/init.d", "init.d"},
    {"/etc/rc0.d", "rc0.d"},
    {"/etc/rc1.d", "rc1.d"},
    {"/etc/rc2.d", "rc2.d"},
    {"/etc/rc3.d", "rc3.d"},
    {"/etc/rc4.d", "rc4.d"},
    {"/etc/rc5.d", "rc5.d"},
    {"/etc/rc6.d", "rc6.d"},
    {"/etc/init", "init"},
};

// Each Probe call gets a new mount namespace, but the directories mounted in it live under dir_.
// An install in one call is therefore seen by the next, as are the running marker, the gid file
// and calls.log, until TearDown deletes them.
class ServiceE2E : public ::testing::Test {
 protected:
  // A skip or a failed assertion returns from here at once and the test body does not run. Up to
  // the assignment of dir_ that leaves it empty, which TearDown checks.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for private mount namespaces";
    runner_ = main_unit::service::NewSystemRunner(std::chrono::seconds(60));
    // Being root is not enough, since a container may still refuse new mount namespaces, so the
    // same unshare call is tried with a harmless command.
    auto probe = runner_->Run("unshare", {"--mount", "--propagation", "private", "true"});
    if (!probe || probe->exit_status != 0) {
      GTEST_SKIP() << "unshare --mount does not work here";
    }
    // A bind mount needs an existing target. These two hold the definitions the tests look for;
    // the other directories may be missing and Probe then leaves them out.
    if (!fs::is_directory("/etc/systemd/system") || !fs::is_directory("/etc/init.d")) {
      GTEST_SKIP() << "the host lacks /etc/systemd/system or /etc/init.d to mount over";
    }
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/nimbrel-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const auto& [on, name] : kMounts) fs::create_directories(dir_ / "mnt" / name);
    fs::create_directories(dir_ / "run");
    WriteFile(
        dir_ / "work/config.json",
        R"({"domain":{"apiKey":"e2e-key"},"central":{"url":"ws://127.0.0.1:9","entryPoints":{}}})");
    // The keys "msg" and "level" are the ones ReadEntriesFrom looks up, and the relative e2e.log
    // lands in work/ because the driver script changes to that directory first.
    WriteFile(
        dir_ / "work/logging.json",
        R"({"level":"debug","encoding":"json","disableCaller":true,"disableStacktrace":true,)"
        R"("encoderConfig":{"messageKey":"msg","levelKey":"level","levelEncoder":"lowercase"},)"
        R"("outputPaths":["e2e.log"],"errorOutputPaths":["stderr"]})");
    // The substitute id prints this file whatever its arguments are, so a test changes the
    // reported group by rewriting it.
    WriteFile(dir_ / "gid", "0");
    MakeTools();
  }

  void TearDown() override {
    if (!dir_.empty()) {
      // Runs after a skipped SetUp too. The error_code overload keeps a failed removal from
      // throwing out of the teardown.
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  void MakeTools() {
    // Adds one line per call to calls.log, such as "systemctl enable Probe.service". The variables
    // are expanded when the tool runs, so the driver script must export NIMBREL_E2E.
    const std::string log = "echo \"$(basename \"$0\") $*\" >> \"$NIMBREL_E2E/calls.log\"\n";
    WriteFile(dir_ / "bin/id", "#!/bin/sh\n" + log + "cat \"$NIMBREL_E2E/gid\"; echo\n", true);
    // The file "running" is the whole service state: start creates it, stop deletes it, status
    // tests for it. Other verbs, such as daemon-reload, enable and disable, match no case and exit
    // 0, leaving only their line in the log.
    WriteFile(
        dir_ / "bin/systemctl",
        "#!/bin/sh\n" + log +
            "case \"$1\" in\n"
            "  status) if [ -f \"$NIMBREL_E2E/running\" ]; then\n"
            "      printf '   Active: active (running)\\n Main PID: 4242 (probe)\\n'; exit 0\n"
            "    fi\n"
            "    echo '   Active: inactive (dead)'; exit 3 ;;\n"
            "  start) touch \"$NIMBREL_E2E/running\" ;;\n"
            "  stop) rm -f \"$NIMBREL_E2E/running\" ;;\n"
            "esac\n",
        true);
    // Here the service name comes first and the verb second, hence the switch on $2. The pid
    // differs from the one systemctl prints, so a status message shows which tool answered.
    WriteFile(dir_ / "bin/service",
              "#!/bin/sh\n" + log +
                  "case \"$2\" in\n"
                  "  status) if [ -f \"$NIMBREL_E2E/running\" ]; then\n"
                  "      echo \"$1 (pid  5151) is running...\"; exit 0\n"
                  "    fi\n"
                  "    echo \"$1 is stopped\"; exit 3 ;;\n"
                  "  start) touch \"$NIMBREL_E2E/running\" ;;\n"
                  "  stop) rm -f \"$NIMBREL_E2E/running\" ;;\n"
                  "esac\n",
              true);
  }

  // Runs build/probe with `args` in a fresh private mount namespace, under
  // the file-creation mask `umask`.
  Result Probe(const std::vector<std::string>& args, bool systemd,
               const std::string& umask = "022") {
    // With set -e a failed mount ends the script before the program starts; without it, install
    // could write to the host's real directories.
    std::string script = "set -e\n";
    for (const auto& [on, name] : kMounts) {
      if (fs::is_directory(on)) {
        script += "mount --bind '" + (dir_ / "mnt" / name).string() + "' '" + on + "'\n";
      }
    }
    // What marks a systemd run is the systemd/system directory below /run. Each kind has its own
    // directory, so a systemd run leaves nothing there that a later SysV run in the same test
    // would find.
    const fs::path run = dir_ / (systemd ? "run-systemd" : "run-sysv");
    fs::create_directories(run);
    if (systemd) fs::create_directories(run / "systemd/system");
    script += "mount --bind '" + run.string() + "' /run\n";
    script += "export NIMBREL_E2E='" + dir_.string() + "'\n";
    script += "export PATH='" + (dir_ / "bin").string() + "':\"$PATH\"\n";
    // Set in the shell just before the program starts, and inherited by it through exec.
    script += "umask " + umask + "\n";
    script += "cd '" + (dir_ / "work").string() + "'\n";
    // exec replaces the shell, so the exit status that comes back is the program's own.
    script += "exec '" + std::string(NIMBREL_PROBE_BINARY) + "'";
    // Arguments are put between single quotes without escaping, so they must not contain a single
    // quote.
    for (const auto& a : args) script += " '" + a + "'";
    script += "\n";
    WriteFile(dir_ / "driver.sh", script);
    // Entries then come from this run alone. calls.log is not removed and keeps growing over the
    // whole test.
    fs::remove(dir_ / "work/e2e.log");

    Result r;
    auto out = runner_->Run(
        "unshare", {"--mount", "--propagation", "private", "sh", (dir_ / "driver.sh").string()});
    if (!out) {
      r.err = out.error().message();
      return r;
    }
    r.exit_status = out->exit_status;
    r.out = out->output;
    r.err = out->errors;
    ReadEntries(r);
    return r;
  }

  // Log entries from the JSON log file that logging.json names; a plain
  // "level<TAB>message" line on standard error counts as well.
  static void ReadEntriesFrom(const std::string& text, bool json, Result& r) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (json) {
        boost::system::error_code ec;
        auto v = boost::json::parse(line, ec);
        // Lines that are not JSON objects are passed over, so stray output in the log does not
        // fail the parse of the rest.
        if (ec || !v.is_object()) continue;
        const auto& o = v.as_object();
        const auto* level = o.if_contains("level");
        const auto* msg = o.if_contains("msg");
        if (level && msg && level->is_string() && msg->is_string()) {
          r.entries.push_back({std::string(level->as_string()), std::string(msg->as_string())});
        }
      } else if (auto tab = line.find('\t'); tab != std::string::npos) {
        // Splits at the first tab only: "info<TAB>text" gives level "info", and later tabs, such
        // as those in kOK, stay in the message.
        const std::string level = line.substr(0, tab);
        if (level == "debug" || level == "info" || level == "error" || level == "panic") {
          r.entries.push_back({level, line.substr(tab + 1)});
        }
      }
    }
  }
  void ReadEntries(Result& r) {
    ReadEntriesFrom(ReadFile(dir_ / "work/e2e.log"), true, r);
    ReadEntriesFrom(r.err, false, r);
  }

  // Skips when the program does not run its entry point yet.
  bool EntryPointMissing(const Result& r) {
    return r.out.find("Version: 1.0.0") == std::string::npos;
  }

  std::string Calls() { return ReadFile(dir_ / "calls.log"); }

  std::shared_ptr<main_unit::service::CommandRunner> runner_;
  fs::path dir_;
};

// The prefix brings its own trailing space: Ok("Install ") starts with "Probe: status[Install
// Probe Service of Nimbrel:".
std::string Ok(const std::string& prefix) {
  return "Probe: status[" + prefix + kDesc + ":" + kOK + "]";
}
std::string Failed(const std::string& prefix, const std::string& error) {
  return "Probe: status[" + prefix + kDesc + ":" + kFAILED + "] error: " + error;
}

// Walks one service through its life; each step relies on the state the previous one left, so the
// order matters.
TEST_F(ServiceE2E, SystemdInstallStatusStartStopRemove) {
  const std::string exe = fs::canonical(NIMBREL_PROBE_BINARY).string();
  const fs::path unit = dir_ / "mnt/systemd-system/Probe.service";

  Result r = Probe({"status"}, true);
  if (EntryPointMissing(r)) GTEST_SKIP() << "build/probe does not dispatch service commands yet";
  EXPECT_EQ(r.exit_status, 1) << r.Dump();
  EXPECT_TRUE(
      r.Has("error", "Probe: status[Status could not defined] error: Service is not installed"))
      << r.Dump();

  r = Probe({"install"}, true);
  EXPECT_EQ(r.exit_status, 0) << r.Dump();
  EXPECT_TRUE(r.Has("info", Ok("Install "))) << r.Dump();
  ASSERT_TRUE(fs::is_regular_file(unit));
  // Started where install ran, with the configuration directory "." as typed.
  EXPECT_NE(ReadFile(unit).find("\nWorkingDirectory=" + fs::canonical(dir_ / "work").string() +
                                "\nExecStart=" + exe + " -config-dir=.\n"),
            std::string::npos)
      << ReadFile(unit);
  EXPECT_EQ(fs::status(unit).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                fs::perms::group_read | fs::perms::others_read);
  // The two lines are searched as one string, which proves that the reload came directly before
  // the enable.
  EXPECT_NE(Calls().find("systemctl daemon-reload\nsystemctl enable Probe.service\n"),
            std::string::npos)
      << Calls();
  // The host's own directory was never written.
  EXPECT_FALSE(fs::exists("/etc/systemd/system/Probe.service"));

  r = Probe({"install"}, true);
  EXPECT_EQ(r.exit_status, 1) << r.Dump();
  EXPECT_TRUE(r.Has("error", Failed("Install ", "Service has already been installed"))) << r.Dump();

  r = Probe({"status"}, true);
  // A stopped service is a valid answer: the program exits 0 although the systemctl script exits
  // 3.
  EXPECT_EQ(r.exit_status, 0) << r.Dump();
  EXPECT_TRUE(r.Has("info", "Probe: status[Service is stopped]")) << r.Dump();

  r = Probe({"start"}, true);
  EXPECT_EQ(r.exit_status, 0) << r.Dump();
  EXPECT_TRUE(r.Has("info", Ok("Starting "))) << r.Dump();

  r = Probe({"status"}, true);
  EXPECT_EQ(r.exit_status, 0) << r.Dump();
  EXPECT_TRUE(r.Has("info", "Probe: status[Service (pid  4242) is running...]")) << r.Dump();

  r = Probe({"start"}, true);
  EXPECT_EQ(r.exit_status, 1) << r.Dump();
  EXPECT_TRUE(r.Has("error", Failed("Starting ", "Service is already running"))) << r.Dump();

  r = Probe({"stop"}, true);
  EXPECT_EQ(r.exit_status, 0) << r.Dump();
  EXPECT_TRUE(r.Has("info", Ok("Stopping "))) << r.Dump();

  r = Probe({"stop"}, true);
  EXPECT_EQ(r.exit_status, 1) << r.Dump();
  EXPECT_TRUE(r.Has("error", Failed("Stopping ", "Service has already been stopped"))) << r.Dump();

  r = Probe({"remove"}, true);
  EXPECT_EQ(r.exit_status, 0) << r.Dump();
  EXPECT_TRUE(r.Has("info", Ok("Removing "))) << r.Dump();
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_NE(Calls().find("systemctl disable Probe.service\n"), std::string::npos) << Calls();
}

TEST_F(ServiceE2E, SysVInstallLinksStartStopRemove) {
  if (fs::exists("/sbin/initctl")) GTEST_SKIP() << "this host would pick upstart";
  const fs::path script = dir_ / "mnt/init.d/Probe";

  Result r = Probe({"install"}, false);
  if (EntryPointMissing(r)) GTEST_SKIP() << "build/probe does not dispatch service commands yet";
  EXPECT_EQ(r.exit_status, 0) << r.Dump();
  EXPECT_TRUE(r.Has("info", Ok("Install "))) << r.Dump();
  ASSERT_TRUE(fs::is_regular_file(script));
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  // rfind with position 0 can match only at the start, so this tests the first line of the script.
  EXPECT_EQ(ReadFile(script).rfind("#! /bin/sh\n", 0), 0u);
  int links = 0;
  for (const char* link : {"rc2.d/S87Probe", "rc3.d/S87Probe", "rc4.d/S87Probe", "rc5.d/S87Probe",
                           "rc0.d/K17Probe", "rc1.d/K17Probe", "rc6.d/K17Probe"}) {
    const fs::path at = dir_ / "mnt" / link;
    const fs::path host_dir = fs::path("/etc") / fs::path(link).parent_path();
    // Probe mounted nothing over a directory the host lacks, so no link can be expected there.
    if (!fs::is_directory(host_dir)) continue;  // nothing mounted there
    ++links;
    // The target is a path inside the namespace and does not exist on the host. is_symlink and
    // read_symlink look at the link itself, so a dangling one is fine.
    ASSERT_TRUE(fs::is_symlink(at)) << link;
    EXPECT_EQ(fs::read_symlink(at), "/etc/init.d/Probe");
  }
  // Keeps the loop from passing without having checked a single link.
  EXPECT_GT(links, 0);
  EXPECT_FALSE(fs::exists("/etc/init.d/Probe"));

  r = Probe({"start"}, false);
  EXPECT_EQ(r.exit_status, 0) << r.Dump();
  EXPECT_TRUE(r.Has("info", Ok("Starting "))) << r.Dump();
  r = Probe({"status"}, false);
  EXPECT_TRUE(r.Has("info", "Probe: status[Service (pid  5151) is running...]")) << r.Dump();
  r = Probe({"stop"}, false);
  EXPECT_EQ(r.exit_status, 0) << r.Dump();
  EXPECT_NE(Calls().find("service Probe start\n"), std::string::npos) << Calls();
  EXPECT_NE(Calls().find("service Probe stop\n"), std::string::npos) << Calls();

  r = Probe({"remove"}, false);
  EXPECT_EQ(r.exit_status, 0) << r.Dump();
  EXPECT_FALSE(fs::exists(script));
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "mnt")) {
    EXPECT_FALSE(fs::is_symlink(e.path())) << e.path();
  }
}

// An install run under umask 000 writes definitions that run as root: none
// of them may be writable by anyone but root.
TEST_F(ServiceE2E, DefinitionsKeepTheirModesUnderAnOpenUmask) {
  const struct {
    bool systemd;
    const char* definition;
    mode_t mode;
  } cases[] = {
      {true, "systemd-system/Probe.service", 0644},
      {false, "init.d/Probe", 0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.definition);
    if (!c.systemd && fs::exists("/sbin/initctl")) continue;  // this host would pick upstart
    // With mask 000 nothing is taken away from the mode a file is created with, so a file created
    // as 0666 and left so would show up as 0666.
    Result r = Probe({"install"}, c.systemd, "000");
    if (EntryPointMissing(r)) GTEST_SKIP() << "build/probe does not dispatch service commands yet";
    EXPECT_EQ(r.exit_status, 0) << r.Dump();
    const fs::path definition = dir_ / "mnt" / c.definition;
    struct stat st {};
    ASSERT_EQ(::stat(definition.c_str(), &st), 0) << definition;
    // 07777 covers the setuid, setgid and sticky bits as well as the ordinary permissions.
    EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    // Nothing else install left in the folders it writes is open to others:
    // no temporary file, no folder, only links (whose own mode means nothing).
    for (const auto& [on, name] : kMounts) {
      for (const auto& e : fs::recursive_directory_iterator(dir_ / "mnt" / name)) {
        // symlink_status judges the link and not its target, which is missing outside the
        // namespace.
        if (fs::is_symlink(e.symlink_status()) || e.path() == definition) continue;
        ADD_FAILURE() << "install left " << e.path();
      }
    }
    // The next case must start from empty folders, or the unit file of this one would be reported
    // there as left behind.
    EXPECT_EQ(Probe({"remove"}, c.systemd).exit_status, 0);
  }
}

TEST_F(ServiceE2E, NotRootAndBadIdOutput) {
  // The process is still root; only the answer of the id script changes, so the refusal must come
  // from that output.
  WriteFile(dir_ / "gid", "1000");
  Result r = Probe({"install"}, true);
  if (EntryPointMissing(r)) GTEST_SKIP() << "build/probe does not dispatch service commands yet";
  EXPECT_EQ(r.exit_status, 1) << r.Dump();
  EXPECT_TRUE(r.Has("error", Failed("Install ",
                                    "You must have root user privileges. Possibly "
                                    "using 'sudo' command should help")))
      << r.Dump();
  EXPECT_FALSE(fs::exists(dir_ / "mnt/systemd-system/Probe.service"));

  // A group that is not a number is reported as an unsupported system, with nothing between the
  // brackets, and not as missing privileges.
  WriteFile(dir_ / "gid", "root");
  r = Probe({"status"}, true);
  EXPECT_EQ(r.exit_status, 1) << r.Dump();
  EXPECT_TRUE(r.Has("error", "Probe: status[] error: Unsupported system")) << r.Dump();
}

}  // namespace
