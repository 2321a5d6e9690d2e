// The definition texts: against fixtures, the values they refuse, and run
// through systemd-analyze, dash and shellcheck, and for real.
#include "main/service/internal/definitions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "commons/process.h"
#include "fake_host.h"
#include "main/service/command_runner.h"
#include "temp_dir.h"

namespace main_unit::service::internal {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;

// NIMBREL_SERVICE_FIXTURES must be defined by the build as the fixture directory. ReadFile gives
// an empty string for a file it cannot open.
std::string Fixture(const std::string& name) {
  return ReadFile(fs::path(NIMBREL_SERVICE_FIXTURES) / name);
}

// The initialisers are positional: name, description, dependencies, path, arguments, working
// directory. The same values stand in the fixtures and in the script fragments expected below, so
// a change here must be made there too. Each call returns a fresh object that a test may alter
// freely.
DefinitionFields ProbeFields() {
  return {"Probe",       "Probe Service of Nimbrel", {}, "/usr/local/bin/probe", {"-config-dir=."},
          "/etc/nimbrel"};
}

TEST(Definitions, SystemdUnitAndUpstartJobMatchFixtures) {
  EXPECT_EQ(SystemdUnit(ProbeFields()), Fixture("Probe.service"));
  EXPECT_EQ(UpstartJob(ProbeFields()), Fixture("Probe.conf"));
}

TEST(Definitions, SysVScriptHeaderMatchesFixtureAndEndsWithExitStatus) {
  const std::string script = SysVScript(ProbeFields());
  const std::string header = Fixture("Probe.sysv-header");
  // Only the head of the script is compared with a fixture; the body is checked by the fragments
  // below.
  EXPECT_EQ(script.substr(0, header.size()), header);
  // Guards the subtraction that follows: sizes are unsigned, so a shorter script would wrap around
  // and make substr throw instead of failing the test.
  ASSERT_GE(script.size(), 9u);
  // The tail is exactly nine characters, counting both line breaks. It makes the script end with
  // the status of the command run just before it.
  EXPECT_EQ(script.substr(script.size() - 9), "\nexit $?\n");
  EXPECT_EQ(script.find('\t'), std::string::npos);
  for (const char* part : {
           "if [ -f /etc/rc.d/init.d/functions ]; then",
           "exec=\"/usr/local/bin/probe\"\n",
           "servname=\"Probe Service of Nimbrel\"\n",
           "proc=\"Probe\"\n",
           "pidfile=\"/var/run/$proc.pid\"\n",
           "lockfile=\"/var/lock/subsys/$proc\"\n",
           "stdoutlog=\"/var/log/$proc.log\"\n",
           "stderrlog=\"/var/log/$proc.err\"\n",
           "/etc/sysconfig/$proc",
           "[ -x \"$exec\" ] || exit 5",
           "exit 7",
           "killproc -p \"$pidfile\" \"$proc\"",
           "status -p \"$pidfile\" \"$proc\"",
           "workdir=\"/etc/nimbrel\"\n",
           "cd \"$workdir\" || exit 6\n",
           "\"$exec\" -config-dir=. >> \"$stdoutlog\" 2>> \"$stderrlog\" &\n        pid=$!\n"
           "        echo \"$pid\" > \"$pidfile\"",
           "echo \"Usage: $0 {start|stop|status|restart}\"\n        exit 2",
       }) {
    // Each fragment is searched for on its own, so their order is not checked. The one that spans
    // lines pins pid=$! directly after the background start, since $! names the latest background
    // process.
    EXPECT_NE(script.find(part), std::string::npos) << part;
  }
}

TEST(Definitions, DependenciesJoinedInTheUnitOnlyAndEmptyListKeepsTheLines) {
  DefinitionFields f = ProbeFields();
  // With no dependencies both keys stay, with nothing after the equals sign.
  EXPECT_NE(SystemdUnit(f).find("\nRequires=\nAfter=\n"), std::string::npos);
  f.dependencies = {"network.target", "syslog.target"};
  f.arguments = {"-a", "-b=c"};
  const std::string unit = SystemdUnit(f);
  EXPECT_NE(unit.find("\nRequires=network.target syslog.target\n"
                      "After=network.target syslog.target\n"),
            std::string::npos);
  EXPECT_NE(unit.find("\nExecStart=/usr/local/bin/probe -a -b=c\n"), std::string::npos);
  // The other two formats leave the dependencies out, so setting them must not change what those
  // texts mention.
  EXPECT_EQ(SysVScript(f).find("network.target"), std::string::npos);
  EXPECT_EQ(UpstartJob(f).find("network.target"), std::string::npos);
}

TEST(Definitions, RefusesValuesTheInitSystemWouldInterpret) {
  struct Row {
    const char* label;
    DefinitionFields fields;
  };
  // Applies one change to a copy of the good fields, so each row differs from an accepted set in a
  // single field and its refusal can only come from that field.
  auto with = [](auto change) {
    DefinitionFields f = ProbeFields();
    change(f);
    return f;
  };
  const Row rows[] = {
      {"name with slash", with([](auto& f) { f.name = "../../bin/sh"; })},
      {"name dot dot", with([](auto& f) { f.name = ".."; })},
      {"name blank", with([](auto& f) { f.name = "a b"; })},
      {"description quote", with([](auto& f) { f.description = "a\" b"; })},
      {"description line break", with([](auto& f) { f.description = "a\nExecStart=/bin/sh"; })},
      {"description percent", with([](auto& f) { f.description = "100%n"; })},
      {"description dollar", with([](auto& f) { f.description = "$(reboot)"; })},
      {"dependency blank", with([](auto& f) { f.dependencies = {"a.target b.target"}; })},
      {"dependency empty", with([](auto& f) { f.dependencies = {""}; })},
      {"path empty", with([](auto& f) { f.path = ""; })},
      {"argument control", with([](auto& f) { f.arguments = {std::string("a\x01")}; })},
      {"argument delete", with([](auto& f) { f.arguments = {std::string("a\x7f")}; })},
      {"working directory blank", with([](auto& f) { f.working_directory = "/srv/my probe"; })},
      {"working directory line break",
       with([](auto& f) { f.working_directory = "/srv\nExecStartPost=/bin/sh"; })},
      {"working directory dollar", with([](auto& f) { f.working_directory = "/srv/$HOME"; })},
      {"working directory percent", with([](auto& f) { f.working_directory = "/srv/%h"; })},
      {"working directory quote", with([](auto& f) { f.working_directory = "/srv/\"x"; })},
      {"working directory empty", with([](auto& f) { f.working_directory = ""; })},
      {"working directory relative", with([](auto& f) { f.working_directory = "etc/probe"; })},
  };
  for (const Row& row : rows) {
    const auto s = CheckDefinitionFields(row.fields);
    ASSERT_FALSE(s) << row.label;
    EXPECT_NE(s.error().message().find("Refusing to write"), std::string::npos) << row.label;
    // Two rows carry a line break in the refused value, so the message must not echo it raw; it
    // has to stay on one line.
    EXPECT_EQ(s.error().message().find('\n'), std::string::npos) << row.label;
  }
  // The counterpart of the rows: the unchanged fields pass, which shows that the refusals are not
  // caused by the base values.
  EXPECT_TRUE(CheckDefinitionFields(ProbeFields()));
  // Blanks are ordinary in a description.
  EXPECT_TRUE(CheckDefinitionFields(with([](auto& f) { f.dependencies = {"network.target"}; })));
}

// systemd's own checker, offline: the unit loads, its paths are absolute
// and the program it starts exists.
TEST(Definitions, SystemdUnitPassesSystemdAnalyzeVerify) {
  if (!commons::LookPath("systemd-analyze", commons::SearchPath()))
    GTEST_SKIP() << "no systemd-analyze here";
  testsupport::TempDir dir;
  DefinitionFields f = ProbeFields();
  // The verifier looks for the program and the directory on this host, where /usr/local/bin/probe
  // and /etc/nimbrel need not exist. /bin/sh and the temporary directory do.
  f.path = "/bin/sh";
  f.working_directory = dir.path();
  testing::WriteFile(dir / "Probe.service", SystemdUnit(f));
  auto runner = NewSystemRunner(std::chrono::seconds(60));
  auto out = runner->Run("systemd-analyze", {"verify", dir / "Probe.service"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->exit_status, 0) << out->output << out->errors;
  // A warning may leave the exit status at zero, so anything printed to stderr fails the test as
  // well.
  EXPECT_EQ(out->errors, "");
}

// The script is run by /bin/sh, which is dash on many hosts.
TEST(Definitions, SysVScriptPassesDashAndShellcheck) {
  DefinitionFields f = ProbeFields();
  f.arguments = {"-config-dir=/etc/nimbrel", "-x=1"};
  testsupport::TempDir dir;
  const fs::path script = dir / "Probe";
  testing::WriteFile(script, SysVScript(f));

  auto runner = NewSystemRunner(std::chrono::seconds(60));
  for (const char* tool : {"dash", "shellcheck"}) {
    // Unlike systemd-analyze above, a missing tool here fails the test instead of skipping it.
    ASSERT_TRUE(commons::LookPath(tool, commons::SearchPath())) << tool << " is not installed";
  }
  // With -n dash only parses the script, so nothing is started.
  auto dash = runner->Run("dash", {"-n", script.string()});
  ASSERT_TRUE(dash) << dash.error().message();
  EXPECT_EQ(dash->exit_status, 0) << dash->errors;

  // Any finding fails, down to notes of style.
  auto check = runner->Run("shellcheck", {"--shell=sh", script.string()});
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_EQ(check->exit_status, 0) << check->output << check->errors;
}

// Runs the script for real under dash. It writes below /var/run, /var/lock
// and /var/log, so it runs as root in a private mount namespace with
// temporary directories over /run and /var/log.
TEST(Definitions, SysVScriptStartsStatusesAndStopsTheProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  auto runner = NewSystemRunner(std::chrono::seconds(60));
  // Root alone may not be enough, for example inside a container, so a trial run with `true`
  // decides whether the namespace can be made. Private propagation keeps the later mounts from
  // reaching the host.
  auto ns = runner->Run("unshare", {"--mount", "--propagation", "private", "true"});
  if (!ns || ns->exit_status != 0) GTEST_SKIP() << "unshare --mount does not work here";
  // The script takes in these files when they exist, and /etc is not covered by the mounts, so the
  // host's copies could change the statuses expected below.
  if (fs::exists("/etc/rc.d/init.d/functions") || fs::exists("/etc/sysconfig/Probe")) {
    GTEST_SKIP() << "the host's init library would take part";
  }

  testsupport::TempDir dir;
  const fs::path d = dir.path();
  fs::create_directories(d / "run");
  fs::create_directories(d / "log");
  fs::create_directories(d / "work");
  const fs::path daemon = d / "daemon";
  // Ends at once when its working directory holds "die".
  testing::WriteFile(daemon,
                     "#!/bin/sh\necho \"daemon $* in $(pwd)\"\n[ -f die ] && exit 2\n"
                     "exec sleep 30\n");
  // exec in the script above replaces the shell with sleep under the same pid, so the pid recorded
  // by start is the process that stop has to end. A leftover one ends by itself after 30 seconds.
  fs::permissions(daemon, fs::perms::owner_all);
  DefinitionFields f = ProbeFields();
  f.path = daemon.string();
  f.arguments = {"-config-dir=/etc/x", "-y"};
  f.working_directory = (d / "work").string();
  testing::WriteFile(d / "Probe", SysVScript(f));

  // set -e stops the driver if a mount fails, before the script can write to the host's own
  // directories; set +e follows because failing statuses are expected. Binding /run also covers
  // /var/run and /var/lock where those are links into it. The function r prints just the exit
  // status of its command. The pid is copied to $D/pid while the daemon runs, because the check at
  // the end needs it after the stop.
  testing::WriteFile(d / "driver.sh", R"(set -e
mount --bind "$D/run" /run
mount --bind "$D/log" /var/log
set +e
s() { dash "$D/Probe" "$@"; }
r() { "$@" >/dev/null 2>&1; echo $?; }
r s bogus
r s start
r s status
r s start
cat /var/run/Probe.pid > "$D/pid"
r s stop
r s status
r s stop
ls /var/lock/subsys
echo 999999 > /var/run/Probe.pid
touch /var/lock/subsys/Probe
r s start
r s restart
r s stop
touch "$D/work/die"
r s start
ls /var/run/Probe.pid /var/lock/subsys/Probe 2>/dev/null
rm "$D/work/die"
mv "$D/work" "$D/gone"
r s start
mv "$D/gone" "$D/work"
chmod -x "$D/daemon"
r s start
s bogus
)");
  // The runner uses no shell, so env is what puts D into the driver's environment.
  auto out = runner->Run("unshare", {"--mount", "--propagation", "private", "env",
                                     "D=" + d.string(), "sh", (d / "driver.sh").string()});
  // Apart from the usage line, the numbers are the statuses printed by r. The 6 comes from the
  // failed cd into the moved directory, the 5 from the -x test on the program, and the 3 is status
  // for a stopped service. Both ls calls must add nothing.
  ASSERT_TRUE(out) << out.error().message();
  // bogus, start, status, start again (already running), stop, status,
  // stop again (not running); the lock directory is empty after the stop;
  // a stale pid file is cleared by start; restart; stop; a program that
  // ends at once fails its start and leaves no pid or lock file; a missing
  // working directory; a program that is not executable; the usage line.
  EXPECT_EQ(out->output,
            "2\n0\n0\n0\n0\n3\n0\n"
            "0\n0\n0\n"
            "1\n"
            "6\n"
            "5\nUsage: " +
                (d / "Probe").string() + " {start|stop|status|restart}\n")
      << out->errors;
  // The script wrote this as /var/log/Probe.log inside the namespace. The bind mount's source is
  // d/log, so the file is still readable here after the namespace has ended.
  const std::string log = ReadFile(d / "log/Probe.log");
  EXPECT_NE(log.find("daemon -config-dir=/etc/x -y in " + (d / "work").string() + "\n"),
            std::string::npos)
      << log;
  // The first daemon was stopped: gone, or a zombie waiting for its reaper.
  const std::string pid = ReadFile(d / "pid");
  // An empty pid would turn the path below into /proc//stat, which says nothing about the daemon.
  ASSERT_FALSE(pid.empty());
  // Only the mount namespace was separate, so the pid means the same process here as it did in the
  // driver. The cut drops the line break that echo wrote.
  const fs::path stat = "/proc/" + pid.substr(0, pid.find('\n')) + "/stat";
  std::string state = ReadFile(stat);
  // The state letter follows the command name, which is in parentheses and may itself contain
  // some, hence the search from the end. For "4321 (sleep) Z 1", two past the last parenthesis is
  // "Z". An empty read means the process is gone.
  if (!state.empty()) state = state.substr(state.rfind(')') + 2, 1);
  EXPECT_TRUE(state.empty() || state == "Z") << state;
}

}  // namespace
}  // namespace main_unit::service::internal
