// The service controller under a fake root and runner: every operation for
// every init system, the files install writes and the values it refuses.
#include "main/service/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_host.h"
#include "temp_dir.h"

namespace main_unit::service {
namespace {

namespace fs = std::filesystem;
using testing::FakeHost;
using testing::ReadFile;
using testing::WriteFile;

// Runs Install, Remove, Start, Stop and Status on a Service built over a FakeHost, whose fake init
// records command lines and whose temporary root holds the definition file. A test prepares the
// host first, then makes the service, performs the operation and compares three things: the
// returned Outcome, the recorded calls and the files left under the root. The table of situations
// is crossed with the three variants, and placeholders in it are replaced by the variant's own
// command lines. The tests after it cover the definition text, refused values, variant detection,
// state parsing and failing steps.
const std::string kOK = "\t\t\t\t\t[  \x1b[32mOK\x1b[0m  ]";
const std::string kFAILED = "\t\t\t\t\t[\x1b[31mFAILED\x1b[0m]";
const std::string kDesc = "Probe Service of Nimbrel";
// Compared in full with the error of an unprivileged operation, so a change to the wording in the
// controller has to be made here too.
const std::string kNotRoot =
    "You must have root user privileges. Possibly using 'sudo' command should help";

// Reads the expected definition from the directory that the build passes in as
// NIMBREL_SERVICE_FIXTURES. The text is compared byte for byte, so blanks and line ends in those
// files count.
std::string Fixture(const std::string& name) {
  return ReadFile(fs::path(NIMBREL_SERVICE_FIXTURES) / name);
}

const char* VariantName(Variant v);

}  // namespace

// Declared outside the unnamed namespace because gtest finds PrintTo by argument-dependent lookup
// in the namespace of the type, and that lookup does not see into an unnamed namespace. It has to
// be visible before the tests that print a Variant.
void PrintTo(Variant v, std::ostream* os);

namespace {

// These names become part of the generated test names, so they are limited to letters and digits.
const char* VariantName(Variant v) {
  switch (v) {
    case Variant::kSystemd:
      return "systemd";
    case Variant::kSysV:
      return "sysv";
    case Variant::kUpstart:
      return "upstart";
  }
  return "?";
}

// The command lines each variant's tools are called with.
struct VariantCalls {
  // In the order they must run, because the recorded calls are compared as a sequence.
  std::vector<std::string> install;  // after the privilege check
  std::vector<std::string> remove;
  std::string state, start, stop;
};

// Only systemd has to be told about a new or removed definition. For SysV and Upstart the lists
// are empty, so a successful install or remove there shows nothing but the privilege check. The
// word order differs as well: SysV puts the service name before the verb, Upstart after it.
VariantCalls CallsOf(Variant v) {
  switch (v) {
    case Variant::kSystemd:
      return {{"systemctl daemon-reload", "systemctl enable Probe.service"},
              {"systemctl disable Probe.service"},
              "systemctl status Probe.service",
              "systemctl start Probe.service",
              "systemctl stop Probe.service"};
    case Variant::kSysV:
      return {{}, {}, "service Probe status", "service Probe start", "service Probe stop"};
    case Variant::kUpstart:
      return {{}, {}, "status Probe", "start Probe", "stop Probe"};
  }
  return {};
}

// Lets a table row name the operation as data; RunOp turns it into the call.
enum class Op { kInstall, kRemove, kStart, kStop, kStatus };

// One situation and what the user must see: the status text, the error
// text ("" for none) and, from them, the exit status the entry point
// turns them into.
struct Case {
  const char* label;
  Op op;
  // Whether the definition file exists before the operation. That file alone decides whether the
  // service counts as installed.
  bool installed;
  // The state the fake init starts in. It is independent of installed, so a row can describe a
  // running service that has no definition.
  bool running;
  bool privileged;
  std::string text;  // "{pid}" stands for the running process number
  std::string error;
  // The calls after "id -g"; "{install}", "{remove}", "{state}", "{start}"
  // and "{stop}" stand for the variant's own.
  std::vector<std::string> calls;
  // Whether the definition file must exist afterwards. For a refused operation it equals
  // installed.
  bool installed_after;
};

// The rows are built from kDesc, kOK, kFAILED and kNotRoot, which must stay above the table:
// objects in one source file are initialized in the order of their definition. The empty call
// lists pin the order of the checks: a missing privilege or a wrong installed state ends the
// operation before any tool but "id -g" is run. Start and stop ask for the state first, so
// "start_running" expects the state call but no start call.
const Case kCases[] = {
    {"install",
     Op::kInstall,
     false,
     false,
     true,
     "Install " + kDesc + ":" + kOK,
     "",
     {"{install}"},
     true},
    {"install_twice",
     Op::kInstall,
     true,
     false,
     true,
     "Install " + kDesc + ":" + kFAILED,
     "Service has already been installed",
     {},
     true},
    {"install_not_root",
     Op::kInstall,
     false,
     false,
     false,
     "Install " + kDesc + ":" + kFAILED,
     kNotRoot,
     {},
     false},
    {"remove",
     Op::kRemove,
     true,
     false,
     true,
     "Removing " + kDesc + ":" + kOK,
     "",
     {"{remove}"},
     false},
    {"remove_running",
     Op::kRemove,
     true,
     true,
     true,
     "Removing " + kDesc + ":" + kOK,
     "",
     {"{remove}"},
     false},
    {"remove_not_installed",
     Op::kRemove,
     false,
     false,
     true,
     "Removing " + kDesc + ":" + kFAILED,
     "Service is not installed",
     {},
     false},
    {"remove_not_root",
     Op::kRemove,
     true,
     false,
     false,
     "Removing " + kDesc + ":" + kFAILED,
     kNotRoot,
     {},
     true},
    {"start",
     Op::kStart,
     true,
     false,
     true,
     "Starting " + kDesc + ":" + kOK,
     "",
     {"{state}", "{start}"},
     true},
    {"start_running",
     Op::kStart,
     true,
     true,
     true,
     "Starting " + kDesc + ":" + kFAILED,
     "Service is already running",
     {"{state}"},
     true},
    {"start_not_installed",
     Op::kStart,
     false,
     false,
     true,
     "Starting " + kDesc + ":" + kFAILED,
     "Service is not installed",
     {},
     false},
    {"start_not_root",
     Op::kStart,
     true,
     false,
     false,
     "Starting " + kDesc + ":" + kFAILED,
     kNotRoot,
     {},
     true},
    {"stop",
     Op::kStop,
     true,
     true,
     true,
     "Stopping " + kDesc + ":" + kOK,
     "",
     {"{state}", "{stop}"},
     true},
    {"stop_stopped",
     Op::kStop,
     true,
     false,
     true,
     "Stopping " + kDesc + ":" + kFAILED,
     "Service has already been stopped",
     {"{state}"},
     true},
    {"stop_not_installed",
     Op::kStop,
     false,
     true,
     true,
     "Stopping " + kDesc + ":" + kFAILED,
     "Service is not installed",
     {},
     false},
    {"stop_not_root",
     Op::kStop,
     true,
     true,
     false,
     "Stopping " + kDesc + ":" + kFAILED,
     kNotRoot,
     {},
     true},
    {"status_running",
     Op::kStatus,
     true,
     true,
     true,
     "Service (pid  {pid}) is running...",
     "",
     {"{state}"},
     true},
    {"status_stopped", Op::kStatus, true, false, true, "Service is stopped", "", {"{state}"}, true},
    {"status_not_installed",
     Op::kStatus,
     false,
     false,
     true,
     "Status could not defined",
     "Service is not installed",
     {},
     false},
    {"status_not_root", Op::kStatus, true, true, false, "", kNotRoot, {}, true},
};

// Lives in the unnamed namespace together with Case, which is where argument-dependent lookup
// searches for it. Without it gtest would print the raw bytes of the row.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

// Turns a row's placeholders into the full expected sequence for one variant. For SysV,
// {"{state}", "{start}"} becomes "id -g", "service Probe status", "service Probe start", while
// {"{install}"} leaves just "id -g". Text that matches no placeholder adds nothing, so a new
// placeholder needs its own branch.
std::vector<std::string> Expand(const std::vector<std::string>& calls, Variant v) {
  const VariantCalls vc = CallsOf(v);
  // The privilege check comes first in every operation, which is why the rows leave it out.
  std::vector<std::string> out{"id -g"};
  for (const auto& c : calls) {
    if (c == "{install}") {
      out.insert(out.end(), vc.install.begin(), vc.install.end());
    } else if (c == "{remove}") {
      out.insert(out.end(), vc.remove.begin(), vc.remove.end());
    } else if (c == "{state}") {
      out.push_back(vc.state);
    } else if (c == "{start}") {
      out.push_back(vc.start);
    } else if (c == "{stop}") {
      out.push_back(vc.stop);
    }
  }
  return out;
}

// Install gets the one argument that the fixtures and the SysV launch line also contain, so
// changing it means changing those as well.
Outcome RunOp(Service& s, Op op) {
  switch (op) {
    case Op::kInstall:
      return s.Install({"-config-dir=."});
    case Op::kRemove:
      return s.Remove();
    case Op::kStart:
      return s.Start();
    case Op::kStop:
      return s.Stop();
    case Op::kStatus:
      return s.Status();
  }
  return {};
}

// Three variants times nineteen rows, a separate test for each pair.
class OperationTable : public ::testing::TestWithParam<std::tuple<Variant, Case>> {};

TEST_P(OperationTable, TextErrorCallsAndFiles) {
  const auto& [variant, c] = GetParam();
  FakeHost host(variant);
  const std::string previous = "previous definition\n";
  // The text is no real definition, so a later rewrite by the controller would show up as a
  // difference.
  if (c.installed) WriteFile(host.Definition(), previous);
  host.init->running = c.running;
  host.init->pid = 4321;
  // Any group number other than 0 means no privilege. Privileged rows keep the fake's default
  // output.
  if (!c.privileged) host.init->id_output = "1000\n";
  Service service = host.NewService();
  // The controller detects the variant from the files under the root. If it chose another one, the
  // comparisons below would be made against the wrong tools and paths, so the test stops here.
  ASSERT_EQ(service.variant(), variant);

  const Outcome got = RunOp(service, c.op);

  std::string text = c.text;
  // 5 is the length of "{pid}". The replacement is the number given to the fake init above, which
  // shows that the status text takes it from the tool's output.
  if (auto at = text.find("{pid}"); at != std::string::npos) text.replace(at, 5, "4321");
  EXPECT_EQ(got.text, text);
  // No error is compared as an empty string, so one line covers both the successful and the
  // failing rows.
  EXPECT_EQ(got.error ? got.error->message() : "", c.error);
  const int exit_status = got.error ? 1 : 0;
  EXPECT_EQ(exit_status, c.error.empty() ? 0 : 1);
  // Equality of the whole list catches a missing call, an extra call and a wrong order alike.
  EXPECT_EQ(host.init->calls, Expand(c.calls, variant));
  EXPECT_EQ(fs::exists(host.Definition()), c.installed_after);
  // A definition that was there before is never touched by a failure.
  if (c.installed && c.installed_after) {
    EXPECT_EQ(ReadFile(host.Definition()), previous);
  }
  // Start and stop change the running state only when they succeed.
  if (c.op == Op::kStart || c.op == Op::kStop) {
    // After a success the state must match the operation: true for start, false for stop. After a
    // failure it must still be what the row began with, so "start_running" ends with true although
    // nothing was started.
    const bool changed = got.ok();
    EXPECT_EQ(host.init->running, changed ? c.op == Op::kStart : c.running);
  }
}

// ValuesIn copies the rows when the suite is instantiated.
INSTANTIATE_TEST_SUITE_P(AllVariants, OperationTable,
                         ::testing::Combine(::testing::Values(Variant::kSystemd, Variant::kSysV,
                                                              Variant::kUpstart),
                                            ::testing::ValuesIn(kCases)),
                         [](const auto& info) {
                           // Gives names such as "systemd_install_twice". gtest accepts only
                           // letters, digits and underscores here and requires the names to be
                           // unique, which limits what a label may be.
                           return std::string(VariantName(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param).label;
                         });

// --- Definitions written by install --------------------------------------

struct Written {
  Variant variant;
  // The whole expected file for systemd and Upstart, but only the beginning of the script for
  // SysV.
  const char* fixture;
  // The permission bits the file must end up with, whatever the umask is.
  mode_t mode;
};

void PrintTo(const Written& w, std::ostream* os) { *os << w.fixture; }

class InstalledDefinition : public ::testing::TestWithParam<Written> {};

// The same bytes and the same mode under any file-creation mask: one that
// lets everyone write, and one stricter than the usual 022.
TEST_P(InstalledDefinition, MatchesFixtureByteForByteWithItsMode) {
  const Written w = GetParam();
  // The two masks catch opposite mistakes. Under 0000 a file created with 0666 would stay writable
  // for everyone. Under 0027 a mode passed only at creation would lose bits, 0755 becoming 0750
  // and 0644 becoming 0640, so the mode has to be set explicitly.
  for (const mode_t mask : {0000, 0027}) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << mask);
    // The umask belongs to the whole process. It is put back before the first ASSERT, since a
    // failing ASSERT leaves the function and would hand the changed mask to later tests.
    const mode_t old_mask = ::umask(mask);
    // A new host for each mask, because a second install on the same one would be refused as
    // already installed.
    FakeHost host(w.variant);
    Service service = host.NewService();
    const Outcome got = service.Install({"-config-dir=."});
    ::umask(old_mask);
    ASSERT_TRUE(got.ok()) << got.error->message();

    const std::string content = ReadFile(host.Definition());
    if (w.variant == Variant::kSysV) {
      // The fixture covers only the head of the script, so just that many bytes are compared. If
      // the script is shorter than the fixture, substr returns what there is and the comparison
      // fails.
      const std::string header = Fixture(w.fixture);
      EXPECT_EQ(content.substr(0, header.size()), header);
      // The launch line is checked on its own. The program is a quoted shell variable, but the
      // arguments stand in the script unquoted, so the shell would interpret special characters in
      // them; the refused values further down guard this place.
      EXPECT_NE(content.find("\"$exec\" -config-dir=. >> \"$stdoutlog\" 2>> \"$stderrlog\" &"),
                std::string::npos);
    } else {
      EXPECT_EQ(content, Fixture(w.fixture));
    }
    struct stat st;
    // Must succeed before st is read, since a failed stat leaves it unset.
    ASSERT_EQ(::stat(host.Definition().c_str(), &st), 0);
    // 07777 removes the file type and keeps the permissions together with the set-user, set-group
    // and sticky bits, so an unexpected special bit fails too.
    EXPECT_EQ(st.st_mode & 07777, w.mode);
    // Written through a temporary file that does not stay behind.
    EXPECT_EQ(host.Entries(host.Definition().parent_path().lexically_relative(host.root())).size(),
              1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, InstalledDefinition,
                         ::testing::Values(Written{Variant::kSystemd, "Probe.service", 0644},
                                           Written{Variant::kSysV, "Probe.sysv-header", 0755},
                                           Written{Variant::kUpstart, "Probe.conf", 0755}));

TEST(SysVInstall, LinksSevenRunLevelsAndSkipsMissingDirectories) {
  FakeHost host(Variant::kSysV);
  // Takes one of the seven directories away before the install, which must then succeed with the
  // six others and must not create the missing one.
  fs::remove_all(host.root() / "etc/rc4.d");
  Service service = host.NewService();
  ASSERT_TRUE(service.Install({"-config-dir=."}).ok());

  // An S link starts the service on entering a run level and a K link stops it; the number orders
  // it among the other services. Levels 2, 3 and 5 start it here, levels 0, 1 and 6 stop it.
  const std::vector<std::string> want = {"etc/rc2.d/S87Probe", "etc/rc3.d/S87Probe",
                                         "etc/rc5.d/S87Probe", "etc/rc0.d/K17Probe",
                                         "etc/rc1.d/K17Probe", "etc/rc6.d/K17Probe"};
  for (const auto& link : want) {
    // is_symlink looks at the link itself. The target is an absolute path outside the temporary
    // root, so exists would follow it to the real machine and say nothing about the link.
    ASSERT_TRUE(fs::is_symlink(host.root() / link)) << link;
    // The link names the script as the host sees it, not under the root.
    EXPECT_EQ(fs::read_symlink(host.root() / link), "/etc/init.d/Probe") << link;
  }
  EXPECT_FALSE(fs::exists(host.root() / "etc/rc4.d"));

  ASSERT_TRUE(service.Remove().ok());
  // Again the link itself is tested: exists would also be false for a dangling link that was left
  // behind.
  for (const auto& link : want) EXPECT_FALSE(fs::is_symlink(host.root() / link)) << link;
  EXPECT_FALSE(fs::exists(host.Definition()));
}

// Install looks for a program with the service's name along the search path before it falls back
// to the path of the running program.
TEST(Install, ProgramOnTheSearchPathWinsOverTheRunningProgram) {
  FakeHost host(Variant::kSystemd);
  const fs::path bin = host.root() / "bin";
  const fs::path other = host.root() / "other";
  // Not executable: skipped like a shell would.
  WriteFile(other / "Probe", "");
  // Together with the owner-only permissions below, this makes it the one candidate that can be
  // executed.
  WriteFile(bin / "Probe", "#!/bin/sh\n");
  fs::permissions(bin / "Probe", fs::perms::owner_all);
  // The directory with the unusable file comes first, so the expected result needs both: skipping
  // that file and going on to the next directory.
  Service service = host.NewService(other.string() + ":" + bin.string());
  ASSERT_TRUE(service.Install({"-config-dir=."}).ok());
  // The line feeds at both ends pin the complete line, so neither a longer path nor a further
  // argument would match.
  EXPECT_NE(ReadFile(host.Definition())
                .find("\nExecStart=" + (bin / "Probe").string() + " -config-dir=.\n"),
            std::string::npos);
}

// With no program on the search path, the link proc/self/exe under the root is the remaining
// source for the program's path. Once it is gone, the install must fail and name it.
TEST(Install, UnreadableOwnPathFailsWithoutLeavingAFile) {
  FakeHost host(Variant::kUpstart);
  fs::remove(host.root() / "proc/self/exe");
  Service service = host.NewService();
  const Outcome got = service.Install({"-config-dir=."});
  EXPECT_EQ(got.text, "Install " + kDesc + ":" + kFAILED);
  ASSERT_TRUE(got.error);
  EXPECT_NE(got.error->message().find("proc/self/exe"), std::string::npos);
  // An empty directory rules out a temporary file as well as a half-written definition.
  EXPECT_TRUE(host.Entries("etc/init").empty());
}

// --- Values that would change what the init system runs -------------------

struct Refused {
  const char* label;
  // Given to the fake host, so it reaches the definition as the program to run and not as an
  // argument.
  std::string exe;  // the running program's path
  std::string arg;
};

class RefusedValue : public ::testing::TestWithParam<std::tuple<Variant, Refused>> {};

// One bad value must stop the whole install. The definition directory has to be empty, and the
// privilege check must be the only call, so the refusal comes before systemd is told anything.
TEST_P(RefusedValue, FailsAndWritesNothing) {
  const auto& [variant, r] = GetParam();
  FakeHost host(variant, r.exe);
  Service service = host.NewService();
  const Outcome got = service.Install({r.arg});
  EXPECT_EQ(got.text, "Install " + kDesc + ":" + kFAILED);
  // Stops the test if there is no error, because the next line dereferences it.
  ASSERT_TRUE(got.error);
  EXPECT_NE(got.error->message().find("Refusing to write"), std::string::npos)
      << got.error->message();
  // Entries takes a path relative to the root, for example "etc/init.d", while Definition returns
  // the full one.
  const std::string dir = host.Definition().parent_path().lexically_relative(host.root());
  EXPECT_TRUE(host.Entries(dir).empty());
  EXPECT_EQ(host.init->calls, std::vector<std::string>{"id -g"});
  // For SysV this shows that no run-level link was made for a script that does not exist.
  EXPECT_TRUE(host.Entries("etc/rc2.d").empty());
}

void PrintTo(const Refused& r, std::ostream* os) { *os << r.label; }

// An ordinary path, so that in the argument rows the argument is the sole reason for a refusal.
const std::string kExe = "/usr/local/bin/probe";
// The first three rows vary the program path, the rest vary the argument. A blank would split one
// word into two, a line feed would add a directive of its own to a unit file, "%h" is a specifier
// to systemd, and "#", "~" and "*" mean something to a shell. An empty argument would vanish from
// the line. All rows run for all variants, so a character special to one init system is refused
// for the others too.
const Refused kRefused[] = {
    {"path_blank", "/opt/my probe/probe", "-config-dir=."},
    {"path_newline", "/opt/probe\nExecStartPost=/bin/evil", "-config-dir=."},
    {"path_dollar", "/opt/$HOME/probe", "-config-dir=."},
    {"arg_blank", kExe, "-config-dir=/etc/my dir"},
    {"arg_tab", kExe, "-config-dir=a\tb"},
    {"arg_newline", kExe, "-config-dir=.\nExecStartPost=/bin/evil"},
    {"arg_cr", kExe, "-config-dir=a\rb"},
    {"arg_double_quote", kExe, "-config-dir=\"x"},
    {"arg_single_quote", kExe, "-config-dir='x"},
    {"arg_backslash", kExe, "-config-dir=a\\b"},
    {"arg_dollar", kExe, "-config-dir=$(reboot)"},
    {"arg_backquote", kExe, "-config-dir=`reboot`"},
    {"arg_semicolon", kExe, "-config-dir=.;reboot"},
    {"arg_ampersand", kExe, "-config-dir=.&reboot"},
    {"arg_pipe", kExe, "-config-dir=.|reboot"},
    {"arg_less", kExe, "-config-dir=</etc/shadow"},
    {"arg_greater", kExe, "-config-dir=>/etc/passwd"},
    {"arg_percent", kExe, "-config-dir=%h"},
    {"arg_star", kExe, "-config-dir=/etc/*"},
    {"arg_hash", kExe, "#"},
    {"arg_tilde", kExe, "~/conf"},
    {"arg_empty", kExe, ""},
};

INSTANTIATE_TEST_SUITE_P(Values, RefusedValue,
                         ::testing::Combine(::testing::Values(Variant::kSystemd, Variant::kSysV,
                                                              Variant::kUpstart),
                                            ::testing::ValuesIn(kRefused)),
                         [](const auto& info) {
                           // The label is used because the values themselves hold characters that
                           // a test name may not contain.
                           return std::string(VariantName(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param).label;
                         });

// The counterpart to the refusals: punctuation such as comma, colon, at sign, plus, caret and
// exclamation mark must get through with no quoting or escaping. Tightening the check too far
// fails here.
TEST(Install, OrdinaryValuesComeOutByteForByte) {
  const std::string exe = "/opt/nimbrel-probe_1.0/bin/probe.bin";
  FakeHost host(Variant::kUpstart, exe);
  Service service = host.NewService();
  ASSERT_TRUE(service.Install({"-config-dir=/etc/nimbrel/conf.d", "-x=a,b:c@d+e^f!g"}).ok());
  // The match runs from the start of the line into the log redirection, so nothing may be inserted
  // between the program, its two arguments and the redirection.
  EXPECT_NE(ReadFile(host.Definition())
                .find("\nexec " + exe +
                      " -config-dir=/etc/nimbrel/conf.d -x=a,b:c@d+e^f!g >> /var/log/Probe.log"),
            std::string::npos);
}

// The definition starts the agent where install ran, since that is where
// the agent found its documents.
TEST(Install, RecordsTheProcessWorkingDirectory) {
  testsupport::TempDir cwd;
  // The working directory belongs to the whole process, so it is remembered here and restored
  // after the loop, before the temporary directory is removed.
  const fs::path before = fs::current_path();
  fs::create_directories(cwd / "conf");
  fs::current_path(cwd / "conf");
  const std::vector<Variant> variants = {Variant::kSystemd, Variant::kSysV, Variant::kUpstart};
  std::vector<std::string> definitions;
  for (Variant v : variants) {
    FakeHost host(v);
    // Without a directory set on the host, the controller has to use that of the process, which is
    // what this test is about.
    host.working_directory.reset();
    Service service = host.NewService();
    const Outcome got = service.Install({"-config-dir=."});
    // EXPECT and not ASSERT: leaving the function here would skip the restore and keep later tests
    // in the temporary directory.
    EXPECT_TRUE(got.ok()) << got.error->message();
    // Read while this round's host is still in scope, as its root goes away with it.
    definitions.push_back(ReadFile(host.Definition()));
  }
  fs::current_path(before);
  // The process sees its directory with symbolic links resolved, while the temporary path may lead
  // through one. canonical resolves the expected path in the same way.
  const std::string dir = fs::canonical(cwd / "conf").string();
  // The indexes follow the order of variants above. Each init system has its own form: a
  // WorkingDirectory directive, a quoted shell variable and a chdir stanza.
  EXPECT_NE(definitions[0].find("\nWorkingDirectory=" + dir + "\nExecStart="), std::string::npos)
      << definitions[0];
  EXPECT_NE(definitions[1].find("\nworkdir=\"" + dir + "\"\n"), std::string::npos);
  EXPECT_NE(definitions[2].find("\nchdir " + dir + "\nexec "), std::string::npos) << definitions[2];
}

TEST(Install, CleansTheWorkingDirectoryAndRefusesAnUnsafeOne) {
  {
    FakeHost host(Variant::kSystemd);
    // Cleaning works on the text: the double slash, the "." and the trailing slash disappear, and
    // "conf/.." cancels out, leaving /srv/nimbrel/probe. None of these directories has to exist.
    host.working_directory = "/srv//nimbrel/./conf/../probe/";
    Service service = host.NewService();
    ASSERT_TRUE(service.Install({"-config-dir=."}).ok());
    EXPECT_NE(ReadFile(host.Definition()).find("\nWorkingDirectory=/srv/nimbrel/probe\n"),
              std::string::npos);
  }
  // A blank, a dollar sign, a percent sign and a line feed are refused as in arguments. "srv"
  // holds no special character and is refused because it is not absolute.
  for (const char* unsafe : {"/srv/my probe", "/srv/$USER", "/srv/%i", "/srv/a\nb", "srv"}) {
    FakeHost host(Variant::kSysV);
    host.working_directory = unsafe;
    Service service = host.NewService();
    const Outcome got = service.Install({"-config-dir=."});
    EXPECT_EQ(got.text, "Install " + kDesc + ":" + kFAILED) << unsafe;
    ASSERT_TRUE(got.error) << unsafe;
    // The message must say that the working directory is at fault, so that it is not mistaken for
    // a refused argument.
    EXPECT_NE(got.error->message().find("Refusing to write working directory["), std::string::npos)
        << got.error->message();
    EXPECT_TRUE(host.Entries("etc/init.d").empty()) << unsafe;
    EXPECT_TRUE(host.Entries("etc/rc2.d").empty()) << unsafe;
  }
}

// --- Choosing the variant, the name, the privilege check -------------------

TEST(Variant, ChosenFromTheHostOnce) {
  struct Row {
    bool systemd_dir, initctl;
    Variant want;
  };
  // All four combinations of the two marks. The systemd directory decides first, so initctl
  // matters only without it, and a host with neither mark is taken as SysV.
  const Row rows[] = {{true, true, Variant::kSystemd},
                      {true, false, Variant::kSystemd},
                      {false, true, Variant::kUpstart},
                      {false, false, Variant::kSysV}};
  for (const Row& row : rows) {
    testsupport::TempDir root;
    if (row.systemd_dir) fs::create_directories(root / "run/systemd/system");
    if (row.initctl) WriteFile(root / "sbin/initctl", "");
    // Made directly and not through FakeHost, which is told its variant, so that the root holds
    // only the marks of this row.
    auto s = Service::New("Probe", kDesc, {}, {root.path(), std::make_shared<testing::FakeInit>()});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->variant(), row.want) << row.systemd_dir << row.initctl;
    // Chosen once: a change on the host afterwards does not switch it.
    fs::create_directories(root / "run/systemd/system");
    // This tells something for the Upstart and SysV rows, where the directory is new; in the other
    // two it was there from the start.
    EXPECT_EQ(s->variant(), row.want);
  }
}

TEST(Name, WhiteSpaceRunsFoldToUnderscore) {
  testsupport::TempDir root;
  // White space at both ends is dropped, and an inner run counts once whatever it is made of: the
  // two blanks and the line feed with tab each give one underscore.
  auto s = Service::New(" \tMy  Probe\n\tAgent  ", kDesc, {},
                        {root.path(), std::make_shared<testing::FakeInit>()});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name(), "My_Probe_Agent");
  // The empty root means SysV. The path is given as the host would see it, without the temporary
  // root in front.
  EXPECT_EQ(s->DefinitionPath(), "/etc/init.d/My_Probe_Agent");
}

TEST(PrivilegeCheck, IdOutputDecides) {
  struct Row {
    const char* output;
    int status;
    bool missing;
    std::string error;  // "" passes
  };
  const std::string unsupported = "Unsupported system";
  // Only a plain decimal number that fits 32 bits is accepted, with white space allowed around it.
  // 4294967295 is the largest such value and merely not root; one more overflows and makes the
  // system unsupported. "-0" and "+0" are refused although their value is 0. A non-zero exit
  // status or a missing tool outweighs an output of "0".
  const Row rows[] = {
      {"0\n", 0, false, ""},
      {"  0 \n", 0, false, ""},
      {"1000\n", 0, false, kNotRoot},
      {"4294967295\n", 0, false, kNotRoot},
      {"4294967296\n", 0, false, unsupported},
      {"-0\n", 0, false, unsupported},
      {"+0\n", 0, false, unsupported},
      {"0 0\n", 0, false, unsupported},
      {"", 0, false, unsupported},
      {"id: cannot find name\n", 0, false, unsupported},
      {"0\n", 1, false, unsupported},
      {"0\n", 0, true, unsupported},
  };
  for (const Row& row : rows) {
    FakeHost host(Variant::kSysV);
    // Makes the service count as installed, so a passing row gets through Status without an error.
    // An empty file is enough, since only its existence matters.
    WriteFile(host.Definition(), "");
    host.init->id_output = row.output;
    host.init->id_status = row.status;
    host.init->id_missing = row.missing;
    Service service = host.NewService();
    const Outcome status = service.Status();
    EXPECT_EQ(status.error ? status.error->message() : "", row.error) << row.output;
    // Status has no progress line to mark as failed, so its text stays empty. Start reports the
    // same error below, but with its FAILED line.
    if (!row.error.empty()) {
      EXPECT_EQ(status.text, "") << row.output;
    }
    const Outcome start = service.Start();
    if (!row.error.empty()) {
      EXPECT_EQ(start.text, "Starting " + kDesc + ":" + kFAILED);
      EXPECT_EQ(start.error ? start.error->message() : "", row.error) << row.output;
    }
  }
}

// --- Running state ---------------------------------------------------------

TEST(RunningState, ExpressionsOfEachVariant) {
  struct Row {
    Variant variant;
    std::string output;
    int status;
    std::string want;
  };
  const std::string stopped = "Service is stopped";
  // A non-zero exit status means stopped whatever the output says, as the systemd row with status
  // 3 shows. With status 0 the text decides: "active" must be a whole state, so "activating" does
  // not count, and Upstart needs "start/running" and not just "start". A running service without a
  // recognised process number gets the shorter text. The SysV match is case-sensitive, so "probe"
  // is not "Probe".
  const Row rows[] = {
      {Variant::kSystemd, "Active: active (running)\nMain PID: 99 (probe)\n", 0,
       "Service (pid  99) is running..."},
      {Variant::kSystemd, "Active: active (exited)\n", 0, "Service is running..."},
      {Variant::kSystemd, "Active: activating\nMain PID: 99\n", 0, stopped},
      {Variant::kSystemd, "Active: active (running)\nMain PID: 99\n", 3, stopped},
      {Variant::kSysV, "Probe (pid  77) is running...\n", 0, "Service (pid  77) is running..."},
      // The name matches anywhere; one blank after pid is no process number.
      {Variant::kSysV, "xxProbexx pid 77\n", 0, "Service is running..."},
      {Variant::kSysV, "probe is running\n", 0, stopped},
      {Variant::kSysV, "Probe is stopped\n", 3, stopped},
      {Variant::kUpstart, "Probe start/running, process 555\n", 0,
       "Service (pid  555) is running..."},
      {Variant::kUpstart, "Probe start/running\n", 0, "Service is running..."},
      {Variant::kUpstart, "Probe stop/waiting\n", 0, stopped},
      {Variant::kUpstart, "Probe start/starting, process 5\n", 0, stopped},
  };
  for (const Row& row : rows) {
    FakeHost host(row.variant);
    WriteFile(host.Definition(), "");
    // Overrides are looked up by the full command line, so it is taken from the same table the
    // operation rows use.
    const std::string line = CallsOf(row.variant).state;
    host.init->overrides[line] = [&](const std::vector<std::string>&) {
      return commons::Result<CommandOutput>(CommandOutput{row.status, row.output, ""});
    };
    Service service = host.NewService();
    const Outcome got = service.Status();
    // A stopped service is an answer and not an error.
    EXPECT_TRUE(got.ok());
    EXPECT_EQ(got.text, row.want) << VariantName(row.variant) << ": " << row.output;
  }
}

TEST(RunningState, StateCommandThatCannotRunMeansStopped) {
  FakeHost host(Variant::kSystemd);
  WriteFile(host.Definition(), "");
  // Fails the call itself, unlike an override that returns a non-zero exit status: there is no
  // output to look at.
  host.init->overrides["systemctl status Probe.service"] = [](const std::vector<std::string>&) {
    return commons::Result<CommandOutput>(
        commons::Fail("command [systemctl status Probe.service] failed: did not end within 5 ms"));
  };
  Service service = host.NewService();
  EXPECT_EQ(service.Status().text, "Service is stopped");
  // Stop asks for the state first and relies on that answer, so it refuses here without trying to
  // stop anything.
  const Outcome stop = service.Stop();
  EXPECT_EQ(stop.error ? stop.error->message() : "", "Service has already been stopped");
}

// --- Failing steps ---------------------------------------------------------

TEST(FailingStep, ToolFailuresEndTheOperationWithTheirError) {
  struct Row {
    const char* label;
    Variant variant;
    Op op;
    bool installed, running;
    // Also the key of the override and part of the expected message, so it must match the real
    // call exactly.
    std::string failing;  // the command line that fails
    std::string text;
    bool installed_after;
  };
  // The "disable" row fixes the order inside Remove: the definition is deleted only after the tool
  // has succeeded, so a failure leaves the service installed.
  const Row rows[] = {
      // A failure after the definition is in place leaves it, complete.
      {"reload", Variant::kSystemd, Op::kInstall, false, false, "systemctl daemon-reload",
       "Install " + kDesc + ":" + kFAILED, true},
      {"enable", Variant::kSystemd, Op::kInstall, false, false, "systemctl enable Probe.service",
       "Install " + kDesc + ":" + kFAILED, true},
      {"disable", Variant::kSystemd, Op::kRemove, true, false, "systemctl disable Probe.service",
       "Removing " + kDesc + ":" + kFAILED, true},
      {"start", Variant::kSysV, Op::kStart, true, false, "service Probe start",
       "Starting " + kDesc + ":" + kFAILED, true},
      {"stop", Variant::kUpstart, Op::kStop, true, true, "stop Probe",
       "Stopping " + kDesc + ":" + kFAILED, true},
  };
  for (const Row& row : rows) {
    FakeHost host(row.variant);
    if (row.installed) WriteFile(host.Definition(), "");
    host.init->running = row.running;
    // Replaces the fake's own handling of this command, so the running state stays as set. The
    // second line of the error output is there to show that only the first reaches the message.
    host.init->overrides[row.failing] = [](const std::vector<std::string>&) {
      return commons::Result<CommandOutput>(
          CommandOutput{1, "", "Failed to do it: Access denied\nmore detail\n"});
    };
    Service service = host.NewService();
    const Outcome got = RunOp(service, row.op);
    EXPECT_EQ(got.text, row.text) << row.label;
    EXPECT_EQ(got.error ? got.error->message() : "",
              "command [" + row.failing + "] failed: exit status 1: Failed to do it: Access denied")
        << row.label;
    EXPECT_EQ(fs::exists(host.Definition()), row.installed_after) << row.label;
    // A failed start leaves the service stopped and a failed stop leaves it running.
    EXPECT_EQ(host.init->running, row.running) << row.label;
  }
}

TEST(FailingStep, DefinitionDirectoryMissingOrNotADirectory) {
  // The directory is absent in the first round and a regular file in the second. Install must fail
  // in both and must not repair the place.
  for (bool as_file : {false, true}) {
    FakeHost host(Variant::kUpstart);
    fs::remove_all(host.root() / "etc/init");
    if (as_file) WriteFile(host.root() / "etc/init", "");
    Service service = host.NewService();
    const Outcome got = service.Install({"-config-dir=."});
    EXPECT_EQ(got.text, "Install " + kDesc + ":" + kFAILED);
    ASSERT_TRUE(got.error);
    // The message has to name the definition itself, followed by the cause, whose wording differs
    // between the rounds and is not fixed here.
    EXPECT_NE(got.error->message().find("etc/init/Probe.conf: "), std::string::npos)
        << got.error->message();
    // In the second round the file in the directory's place must have survived.
    EXPECT_EQ(fs::is_regular_file(host.root() / "etc/init"), as_file);
  }
}

TEST(FailingStep, DefinitionThatIsADirectory) {
  FakeHost host(Variant::kSysV);
  // Puts a directory where the script belongs. The installed check accepts it, since it asks only
  // whether the path exists.
  fs::create_directories(host.Definition());
  Service service = host.NewService();
  // It exists, so the service counts as installed.
  EXPECT_EQ(service.Install({"-config-dir=."}).error->message(),
            "Service has already been installed");
  EXPECT_EQ(service.Status().text, "Service is stopped");
  const Outcome removed = service.Remove();
  EXPECT_EQ(removed.text, "Removing " + kDesc + ":" + kFAILED);
  ASSERT_TRUE(removed.error);
  // The system's own reason must reach the user. Remove deletes a file and does not clear a
  // directory tree, so the directory is still there afterwards.
  EXPECT_NE(removed.error->message().find("Is a directory"), std::string::npos)
      << removed.error->message();
  EXPECT_TRUE(fs::is_directory(host.Definition()));
}

}  // namespace

// Defined after the unnamed namespace is closed, so that it matches the declaration near the top;
// it can still call VariantName, which is visible throughout this file.
void PrintTo(Variant v, std::ostream* os) { *os << VariantName(v); }

}  // namespace main_unit::service
