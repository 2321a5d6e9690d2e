// probectl check over a table of configuration directories: each case
// changes a good directory in one way and expects exactly these lines and
// this exit status. A directory is checked as its owner, or as the package's
// user probe (a member of this test's group) when the case installs the
// package's unit for it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "run_probectl.h"
#include "temp_dir.h"
#include "ws_test_server.h"

namespace probectl_test {
namespace {

// Runs probectl as a child process on temporary directories and compares its whole standard output
// and exit status with what each test expects. The two table tests share the Case record and one
// path: write a good directory, let the case's change spoil it, run "check", expand the
// placeholders in the expected lines, compare. The change has to come after the good files, since
// it overwrites, removes or re-modes them. Expected positions such as 3:5 are line and column in
// the constants below, so moving a key or a space in kConfig or kLogging shifts them in many
// cases.
const char kConfig[] =
    "{\n"
    "  \"domain\": {\n"
    "    \"apiKey\": \"key-1\"\n"
    "  },\n"
    "  \"central\": {\n"
    "    \"url\": \"ws://127.0.0.1:1/api\",\n"
    "    \"entryPoints\": {}\n"
    "  }\n"
    "}\n";

// One line, so the expected positions are columns: "level" starts at 1:2 and "outputPaths" at
// 1:39. Cases that replace the level or extend the output list rely on both.
const char kLogging[] =
    "{\"level\": \"info\", \"encoding\": \"json\", \"outputPaths\": [\"stdout\"]}\n";

// The config.json the package ships, until the operator fills it in.
const char kShippedConfig[] =
    "{\n"
    "  \"domain\": {\n"
    "    \"apiKey\": \"replace-with-your-api-key\"\n"
    "  },\n"
    "  \"central\": {\n"
    "    \"url\": \"wss://central.example.net/api\",\n"
    "    \"entryPoints\": {},\n"
    "    \"reconnect\": {\n"
    "      \"enabled\": true,\n"
    "      \"maxDelay\": \"5m\"\n"
    "    }\n"
    "  }\n"
    "}\n";

// First line of the output whenever neither a unit for the directory nor --user decides the user.
// Fill() puts in the name and the path, which differ from run to run.
const char kAsOwner[] = "user: checking as {me}, the owner of {dir}";
// Holds no placeholder: the name, the uid and the unit's path are fixed by what the fake root
// installs. The uid 4321 comes back in the expected errors of the cases run as probe.
const char kAsProbe[] =
    "user: checking as probe (uid 4321), the User= of /lib/systemd/system/Probe.service";

// Changes the first occurrence only. A `from` that is not in the text fails the test but still
// returns the text unchanged, so a later edit of kConfig cannot quietly turn a case into a check
// of the good file. EXPECT is used because gtest's ASSERT macros need a function that returns
// void.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A failed ASSERT leaves only this function: the calling lambda goes on and the case still runs,
// with the failure recorded.
void Chmod(const std::string& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0); }

// One row of the tables, filled in by position. The last two members have defaults, so most rows
// stop at the status; a row that needs args but no env has to give an empty {} for env first.
struct Case {
  std::string name;
  // Checked as probe: the package's unit runs the agent in the directory,
  // which probe may use through its group (the state documents are left
  // out, as on a fresh install, since only probe could own them).
  bool as_probe;
  // Called once on the finished good directory, just before the program runs. Most rows take the
  // root as an unnamed parameter, as only those that install another unit or a drop-in need it.
  std::function<void(const testsupport::TempDir& dir, const FakeRoot& root)> change;
  // In the order printed, without newlines, and ending with the count line. The user line comes
  // first and is not counted as an error or a warning.
  std::vector<std::string> lines;  // Fill() placeholders: {dir}, {me}, {uid}, {gid}
  // In these tables 1 goes with at least one error and 0 with none, so a row with only warnings
  // expects 0.
  int status;
  // Added to the environment of the run. Rows use it for settings that override the files, which
  // are then reported under "environment" instead of a file position, and to swap PATH.
  std::map<std::string, std::string> env = {};
  // Appended after the word "check".
  std::vector<std::string> args = {};
};

TEST(CheckTest, TableOfDirectories) {
  // For rows in which the environment or the arguments make the difference and the directory stays
  // good.
  const auto keep = [](const auto&, const auto&) {};
  // A server that reads the handshake and never answers it.
  testsupport::WsTestServer holding({.reply = [](const testsupport::HandshakeRequest&) {
    return testsupport::HandshakeReply{.hold = true};
  }});
  // Its Path() becomes PATH in two rows, where the run then finds no default route. With no stored
  // key that is an error, as the next start has to register; with the stored key of the good
  // directory it is not looked at.
  const FakeTools no_route(false);
  // Each row spells out the complete output, so a finding that is added, dropped or moved shows up
  // as a mismatch. Rows with false run as the directory's owner; rows with true start from the
  // package's unit and the looser group modes set in the loop below.
  const Case cases[] = {
      {"good", false, keep, {kAsOwner, "0 errors, 0 warnings"}, 0},
      {"good, as the package's user", true, keep, {kAsProbe, "0 errors, 0 warnings"}, 0},
      {"misspelt key",
       false,
       [](const auto& d, const auto&) {
         // The misspelling has the same length and place, so the unknown key is reported at 3:5.
         // The missing key has no position of its own and is reported for the file as a whole,
         // which makes two findings from one typing slip.
         d.Write("config.json", Replace(kConfig, "\"apiKey\"", "\"apiKye\""));
       },
       {kAsOwner,
        "{dir}/config.json:3:5: warning: unknown key \"domain.apiKye\" is ignored; did you mean "
        "\"apiKey\"?",
        "{dir}/config.json: error: domain.apiKey is missing: the registration would carry no API "
        "key",
        "1 error, 1 warning"},
       1},
      {"misspelt key alone is a warning",
       false,
       [](const auto& d, const auto&) {
         // Same kind of slip as above, but entryPoints may be absent, so only the warning is left
         // and the status stays 0.
         d.Write("config.json", Replace(kConfig, "\"entryPoints\"", "\"entryPoint\""));
       },
       {kAsOwner,
        "{dir}/config.json:7:5: warning: unknown key \"central.entryPoint\" is ignored; did you "
        "mean \"entryPoints\"?",
        "0 errors, 1 warning"},
       0},
      {"syntax error",
       false,
       [](const auto& d, const auto&) {
         d.Write("config.json", Replace(kConfig, "/api\",", "/api\""));
       },
       {kAsOwner, "{dir}/config.json:7:5: error: syntax error", "1 error, 0 warnings"},
       1},
      {"empty key",
       false,
       [](const auto& d, const auto&) { d.Write("config.json", Replace(kConfig, "key-1", "")); },
       {kAsOwner,
        "{dir}/config.json:3:5: error: domain.apiKey is empty: the registration would carry no API "
        "key",
        "1 error, 0 warnings"},
       1},
      {"the shipped placeholders",
       false,
       [](const auto& d, const auto&) { d.Write("config.json", kShippedConfig); },
       {kAsOwner,
        "{dir}/config.json:3:5: error: domain.apiKey is the shipped placeholder "
        "\"replace-with-your-api-key\": put your domain's API key here",
        "{dir}/config.json:6:5: error: central.url \"wss://central.example.net/api\" is the "
        "shipped placeholder: central.example.net names no server; put your central server's "
        "address here",
        "2 errors, 0 warnings"},
       1},
      {"the placeholder server, not dialled",
       false,
       [](const auto& d, const auto&) {
         // Only the server is a placeholder here and the API key is good, hence one error. The
         // "dial: not tried" line tells why --dial did nothing and adds nothing to the counts.
         d.Write("config.json",
                 Replace(kConfig, "ws://127.0.0.1:1/api", "wss://probe.example.com"));
       },
       {kAsOwner,
        "{dir}/config.json:6:5: error: central.url \"wss://probe.example.com\" is the shipped "
        "placeholder: probe.example.com names no server; put your central server's address here",
        "dial: not tried: the configuration names no server the agent can dial",
        "1 error, 0 warnings"},
       1,
       {},
       {"--dial"}},
      {"keys that differ only in letter case",
       false,
       [](const auto& d, const auto&) {
         // The second key starts at column 24: four spaces, "apiKey" in columns 5 to 12, colon and
         // space, "key-1" in 15 to 21, comma and space. The error stands at the later key, whose
         // value wins, and names the earlier one as 3:5.
         d.Write("config.json", Replace(kConfig, "\"apiKey\": \"key-1\"",
                                        "\"apiKey\": \"key-1\", \"apikey\": \"key-2\""));
       },
       {kAsOwner,
        "{dir}/config.json:3:24: error: \"domain.apikey\" sets the same field as \"domain.apiKey\" "
        "(3:5): the agent silently takes the last of them, \"domain.apikey\"",
        "1 error, 0 warnings"},
       1},
      {"a key given twice",
       false,
       [](const auto& d, const auto&) {
         // Appended after entryPoints, so the repeated key lies in the same "central" object, one
         // line below the first: 7:24 against 6:5. It differs in letter case as well, which shows
         // that the match ignores case here too.
         d.Write("config.json", Replace(kConfig, "\"entryPoints\": {}",
                                        "\"entryPoints\": {}, \"URL\": \"ws://127.0.0.1:2\""));
       },
       {kAsOwner,
        "{dir}/config.json:7:24: error: \"central.URL\" sets the same field as \"central.url\" "
        "(6:5): the agent silently takes the last of them, \"central.URL\"",
        "1 error, 0 warnings"},
       1},
      {"bad scheme",
       false,
       [](const auto& d, const auto&) {
         // Changes the scheme and leaves host, port and path alone, so the scheme is the one thing
         // to complain about. The message quotes the whole URL as configured.
         d.Write("config.json", Replace(kConfig, "ws://", "http://"));
       },
       {kAsOwner,
        "{dir}/config.json:6:5: error: central.url \"http://127.0.0.1:1/api\": the scheme is "
        "\"http\", not ws or wss (malformed ws or wss URL)",
        "1 error, 0 warnings"},
       1},
      {"bad scheme from the environment",
       false,
       keep,
       {kAsOwner,
        "environment: error: central.url \"ftp://127.0.0.1\": the scheme is \"ftp\", not ws or "
        "wss (malformed ws or wss URL)",
        "1 error, 0 warnings"},
       1,
       {{"_CENTRAL_URL", "ftp://127.0.0.1"}}},
      {"missing logging.json",
       false,
       [](const auto& d, const auto&) { std::filesystem::remove(d / "logging.json"); },
       {kAsOwner,
        "{dir}/logging.json: error: no such file, nor {dir}/config/logging.json: the agent does "
        "not start (\"no encoder name specified\")",
        "1 error, 0 warnings"},
       1},
      {"unknown log level",
       false,
       [](const auto& d, const auto&) {
         // The bad value starts at column 11, but the finding is placed at its key, 1:2, like the
         // other findings about values.
         d.Write("logging.json", Replace(kLogging, "info", "verbose"));
       },
       {kAsOwner, "{dir}/logging.json:1:2: error: unrecognized level: \"verbose\"",
        "1 error, 0 warnings"},
       1},
      {"world-writable directory",
       false,
       [](const auto& d, const auto&) { ::chmod(d.path().c_str(), 0777); },
       {kAsOwner,
        "{dir}: error: the configuration directory is writable by others (mode 0777): anyone on "
        "the host can change what the agent reads and stores",
        "1 error, 0 warnings"},
       1},
      {"unreadable state: a directory in its place",
       false,
       [](const auto& d, const auto&) {
         // The file has to go first: neither a directory nor a link can be created under a name
         // that is taken.
         std::filesystem::remove(d / "noauthprobe.json");
         std::filesystem::create_directory(d / "noauthprobe.json");
       },
       {kAsOwner,
        "{dir}/noauthprobe.json: error: is a directory, not a file: the agent can neither read "
        "nor write it",
        "1 error, 0 warnings"},
       1},
      {"state linked to /dev/zero",
       false,
       [](const auto& d, const auto&) {
         std::filesystem::remove(d / "noauthprobe.json");
         // The finding says "character device", so the check looks through the link at its target.
         // It has to judge the type before it reads, because reading /dev/zero never reaches an
         // end.
         std::filesystem::create_symlink("/dev/zero", d / "noauthprobe.json");
       },
       {kAsOwner,
        "{dir}/noauthprobe.json: error: is a character device, not a file: the agent can neither "
        "read nor write it",
        "1 error, 0 warnings"},
       1},
      {"state of another user, readable by others, checked as root",
       false,
       [](const auto& d, const auto&) {
         ::chmod((d / "noauthprobe.json").c_str(), 0644);
         // Giving a file away takes root, so this row fails with "chown" when the tests run as an
         // ordinary user. The directory keeps its owner, so the check still runs as that owner,
         // and the expected output has the mode warning but no ownership error.
         if (::chown((d / "noauthprobe.json").c_str(), 4321, 4321) != 0) FAIL() << "chown";
       },
       {kAsOwner,
        "{dir}/noauthprobe.json: warning: is readable by others (mode 0644) and holds the "
        "temporary key",
        "0 errors, 1 warning"},
       0},
      {"state of the wrong type",
       false,
       [](const auto& d, const auto&) { d.Write("probe.json", "{\"id\": 5}", 0600); },
       {kAsOwner,
        "{dir}/probe.json:1:2: error: json: cannot decode number into text at line 1, column 8 "
        "(key \"id\")",
        "1 error, 0 warnings"},
       1},
      {"a 2 MiB document, which the agent reads whole",
       false,
       [](const auto& d, const auto&) {
         // 2 << 20 is 2097152 spaces after the closing brace. JSON allows trailing white space, so
         // the document stays valid, and a reader that stopped at a size limit would show up as a
         // finding.
         d.Write("config.json", kConfig + std::string(2 << 20, ' '));
       },
       {kAsOwner, "0 errors, 0 warnings"},
       0},
      {"binary document",
       false,
       [](const auto& d, const auto&) {
         // The length is given because the literal contains a zero byte: 1 + 3 + 3 = 7 bytes,
         // where a plain C string would end after six. The literal is split after \x7f because the
         // E that follows is a hex digit and would be taken into the escape.
         d.Write("config.json", std::string("\x7f"
                                            "ELF\x02\x01\x00",
                                            7));
       },
       {kAsOwner, "{dir}/config.json:1:1: error: syntax error", "1 error, 0 warnings"},
       1},
      {"broken UTF-8",
       false,
       [](const auto& d, const auto&) {
         // 0xC3 opens a two-byte sequence and "(" cannot continue it. The value's quote is at
         // column 15 and "key-" fills 16 to 19, so the broken byte is at column 20, where the
         // error is expected.
         d.Write("config.json", Replace(kConfig, "key-1", "key-\xc3("));
       },
       {kAsOwner, "{dir}/config.json:3:20: error: syntax error", "1 error, 0 warnings"},
       1},
      {"a directory in place of config.json",
       false,
       [](const auto& d, const auto&) {
         // The directory is skipped and then counts as no file at all, so four findings follow
         // from one change: the skip, the absence, and the two settings nobody supplied.
         std::filesystem::remove(d / "config.json");
         std::filesystem::create_directory(d / "config.json");
       },
       {kAsOwner, "{dir}/config.json: warning: is a directory, not a file; the agent skips it",
        "{dir}/config.json: warning: no such file: only the environment configures the agent",
        "{dir}/config.json: error: domain.apiKey is missing: the registration would carry no API "
        "key",
        "{dir}/config.json: error: central.url is empty: the agent has no server to dial",
        "2 errors, 2 warnings"},
       1},
      {"denied",
       false,
       [](const auto& d, const auto&) {
         // Replaces the stored key document with one that also carries a denial date. The date
         // comes back in the message in another layout, and the denial is a warning, so the status
         // is 0 even though the agent would refuse to start.
         d.Write("noauthprobe.json", "{\"tempKey\":\"k1\",\"denyDate\":\"2017-09-14T01:21:33Z\"}",
                 0600);
       },
       {kAsOwner,
        "{dir}/noauthprobe.json: warning: the agent was denied on 2017-09-14 01:21:33 +0000 UTC "
        "and refuses to start; \"probectl undeny\" removes the denial",
        "0 errors, 1 warning"},
       0},
      {"the stored key refused by the server",
       false,
       [](const auto& d, const auto&) {
         // The two documents belong together: the masked key in rejected.json ends in the same
         // "abcd" as the stored key. Keep those endings equal when changing either, as the row is
         // about the refusal of the key that is stored now.
         d.Write("noauthprobe.json", "{\"tempKey\":\"key-abcd\"}", 0600);
         d.Write("rejected.json",
                 "{\"key\":\"****abcd\",\"status\":401,\"date\":\"2024-05-01T10:00:00Z\"}", 0600);
       },
       {kAsOwner,
        "{dir}/noauthprobe.json: warning: the server refused the stored temporary key (HTTP 401) "
        "and the agent tries it in vain; \"probectl reset\" forgets it",
        "0 errors, 1 warning"},
       0},
      {"no default route, and the next start registers",
       false,
       [](const auto& d, const auto&) { std::filesystem::remove(d / "noauthprobe.json"); },
       {kAsOwner,
        "network: error: the next start registers and cannot describe the host's network: no "
        "gateway found (the host has no default route)",
        "1 error, 0 warnings"},
       1,
       {{"PATH", no_route.Path()}}},
      {"no default route, but a stored key needs none",
       false,
       keep,
       {kAsOwner, "0 errors, 0 warnings"},
       0,
       {{"PATH", no_route.Path()}}},
      {"config.json only its owner may read",
       true,
       [](const auto& d, const auto&) { Chmod(d / "config.json", 0600); },
       {kAsProbe,
        "{dir}/config.json: error: probe (uid 4321) cannot read it (owner {uid}:{gid}, mode "
        "0600): the agent does not start",
        "1 error, 0 warnings"},
       1},
      {"logging.json only its owner may read",
       true,
       [](const auto& d, const auto&) { Chmod(d / "logging.json", 0600); },
       {kAsProbe,
        "{dir}/logging.json: error: probe (uid 4321) cannot read it (owner {uid}:{gid}, mode "
        "0600): the agent does not start",
        "1 error, 0 warnings"},
       1},
      {"a configuration directory the agent's user cannot write",
       true,
       [](const auto& d, const auto&) { Chmod(d.path(), 0750); },
       {kAsProbe,
        "{dir}: error: probe (uid 4321) cannot write it (owner {uid}:{gid}, mode 0750): the agent "
        "cannot save its state here and stops at its first save",
        "1 error, 0 warnings"},
       1},
      {"a configuration directory the agent's user cannot search",
       true,
       [](const auto& d, const auto&) { Chmod(d.path(), 0760); },
       {kAsProbe,
        "{dir}: error: probe (uid 4321) cannot search it (owner {uid}:{gid}, mode 0760): the agent "
        "cannot save its state here and stops at its first save",
        "{dir}/config.json: error: probe (uid 4321) cannot search {dir} (owner {uid}:{gid}, mode "
        "0760) on the way: the agent does not see this file and starts without it",
        "{dir}/logging.json: error: probe (uid 4321) cannot search {dir} (owner {uid}:{gid}, mode "
        "0760) on the way: the agent does not see this file and starts without it",
        "3 errors, 0 warnings"},
       1},
      {"a directory where the agent once ran as another user",
       true,
       [](const auto& d, const auto&) {
         // Both files belong to the user running the tests, not to probe. Mode 0600 also keeps
         // probe from reading the first, which gives it two errors; the second is readable through
         // the group at 0640 and gets only the ownership error, so three in all.
         d.Write("noauthprobe.json", "{\"tempKey\":\"k1\"}", 0600);
         d.Write("probe.json", "{\"id\":\"probe-7\"}", 0640);
       },
       {kAsProbe,
        "{dir}/noauthprobe.json: error: probe (uid 4321) cannot read it (owner {uid}:{gid}, mode "
        "0600): the agent cannot read its state",
        "{dir}/noauthprobe.json: error: is owned by {uid}:{gid}; a save by probe (uid 4321) writes "
        "a new file and cannot give it that owner (chown: Operation not permitted): the agent "
        "cannot save its state",
        "{dir}/probe.json: error: is owned by {uid}:{gid}; a save by probe (uid 4321) writes a new "
        "file and cannot give it that owner (chown: Operation not permitted): the agent cannot "
        "save its state",
        "3 errors, 0 warnings"},
       1},
      {"a log file the agent's user cannot append to",
       true,
       [](const auto& d, const auto&) {
         // The added output is a relative name, which the run resolves to the file written below.
         // The finding is placed at the "outputPaths" key, 1:39, not at the list entry.
         d.Write("logging.json", Replace(kLogging, "[\"stdout\"]", "[\"stdout\", \"probe.log\"]"),
                 0640);
         // The file has to exist for this error: at 0640 the group may read it but not append. In
         // the same directory, which the group may write, probe could create a new one.
         d.Write("probe.log", "", 0640);
       },
       {kAsProbe,
        "{dir}/logging.json:1:39: error: log output \"probe.log\": probe (uid 4321) cannot write "
        "it (owner {uid}:{gid}, mode 0640); the agent cannot open it and does not start",
        "1 error, 0 warnings"},
       1},
      {"the same directory checked as root",
       true,
       [](const auto& d, const auto&) {
         // These modes shut out the group and so would give errors for probe. A clean result shows
         // that --user took precedence over the unit's User= and that root is not held back by
         // permission bits.
         Chmod(d.path(), 0700);
         Chmod(d / "config.json", 0600);
       },
       {"user: checking as root (uid 0), given with --user", "0 errors, 0 warnings"},
       0,
       {},
       {"--user", "root"}},
      {"a user the host does not have",
       false,
       keep,
       {"user: error: --user nobody-here: no user nobody-here in /etc/passwd",
        "1 error, 0 warnings"},
       1,
       {},
       {"--user", "nobody-here"}},
      {"a unit whose user the host does not have",
       true,
       [](const auto& d, const FakeRoot& root) {
         // Put in /etc while the package's unit is already in /lib for the same directory. The
         // expected line names the /etc path, as systemd lets a unit there replace one of the same
         // name in /lib.
         root.InstallUnit("/etc/systemd/system/Probe.service",
                          "[Service]\nUser=ghost\nWorkingDirectory=" + d.path() +
                              "\nExecStart=/usr/bin/probe\n");
       },
       {"user: error: /etc/systemd/system/Probe.service: User=ghost: no user ghost in /etc/passwd; "
        "the service does not start",
        "1 error, 0 warnings"},
       1},
      {"a unit the agent's own install wrote, which runs it as root",
       true,
       [](const auto& d, const FakeRoot& root) {
         // Makes the outcome depend on the user: probe could not read config.json at 0600, root
         // can.
         Chmod(d / "config.json", 0600);
         // Names the directory both as WorkingDirectory= and in the command line, and sets no
         // User=, which for a system service means root.
         root.InstallUnit("/etc/systemd/system/Probe.service",
                          "[Service]\nWorkingDirectory=" + d.path() +
                              "\nExecStart=/usr/local/bin/probe -config-dir=" + d.path() + "\n");
       },
       {"user: checking as root (uid 0), /etc/systemd/system/Probe.service sets no User=, so root",
        "0 errors, 0 warnings"},
       0},
      {"a drop-in that changes the user",
       true,
       [](const auto& d, const FakeRoot& root) {
         // Closes the directory to the group, so the row passes only if the drop-in's change of
         // user is taken into account.
         Chmod(d.path(), 0700);
         // An empty assignment in a drop-in clears what the unit set, so User=probe is undone
         // without editing the unit. The expected line still names the unit in /lib, not the
         // drop-in.
         root.InstallUnit("/etc/systemd/system/Probe.service.d/override.conf",
                          "[Service]\nUser=\nGroup=\n");
       },
       {"user: checking as root (uid 0), /lib/systemd/system/Probe.service sets no User=, so root",
        "0 errors, 0 warnings"},
       0},
      {"a unit for another directory",
       false,
       [](const auto&, const FakeRoot& root) { root.InstallPackageUnit("/etc/probe"); },
       {kAsOwner, "0 errors, 0 warnings"},
       0},
      {"a server that holds the handshake",
       false,
       [&holding](const auto& d, const auto&) {
         // The port is known only once the server runs, so the URL and the expected lines are
         // built from `holding`. The configuration names /api while the dial goes to /api/auth.
         // TCP connects, and only the handshake runs into the 300 ms limit.
         d.Write("config.json", Replace(kConfig, "ws://127.0.0.1:1/api", holding.Url("/api")),
                 0600);
       },
       {kAsOwner, "dial: TCP connected to 127.0.0.1:" + std::to_string(holding.port()),
        "dial: error: " + holding.Url("/api/auth") +
            ": no answer to the WebSocket handshake within 300 ms",
        "1 error, 0 warnings"},
       1,
       {},
       {"--dial", "--dial-limit", "300ms"}},
  };
  // EXPECT is used for the comparisons, so one failing row does not stop the rest; the trace adds
  // the row's name to each failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each row, so no mode, unit or state document carries over to the next one.
    testsupport::TempDir dir;
    FakeRoot root;
    // The group bit in 0640 is what lets probe read the files. The owner needs no more than 0600,
    // which also keeps the good directory free of findings about modes.
    dir.Write("config.json", kConfig, c.as_probe ? 0640 : 0600);
    dir.Write("logging.json", kLogging, c.as_probe ? 0640 : 0600);
    if (c.as_probe) {
      // probe needs all three group bits on the directory: read, write to save its state, and
      // search to reach the files. Rows take single bits away: 0750 removes write, 0760 removes
      // search.
      Chmod(dir.path(), 0770);
      root.InstallPackageUnit(dir.path());
    } else {
      // With a stored key the next start does not register, so the owner rows do not depend on the
      // host's network. A row that wants the registration path removes this file.
      dir.Write("noauthprobe.json", "{\"tempKey\":\"k1\"}", 0600);
    }
    // Last step before the run, so a row may undo anything done above, including the package's
    // unit, which a unit in /etc overrides.
    c.change(dir, root);
    std::vector<std::string> args = {"check"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::map<std::string, std::string> env = c.env;
    // Adds the fake root only if the row did not set one. Without it the check would look at the
    // units and users of the host running the tests.
    env.try_emplace("HOST_ROOT", root.path());
    // The directory is passed as the working directory. No -config-dir is given, so it serves as
    // the configuration directory too.
    const Ran ran = RunProbectl(args, dir.path(), env);
    std::string want;
    // Every line gets its newline and the whole text is compared, so an extra line fails as surely
    // as a missing one.
    for (const std::string& line : c.lines) want += Fill(line, dir.path()) + "\n";
    EXPECT_EQ(ran.out, want);
    EXPECT_EQ(ran.status, c.status);
    // Findings belong on standard output, even with status 1; anything on standard error fails the
    // row.
    EXPECT_EQ(ran.err, "");
    ::chmod(dir.path().c_str(), 0700);  // for the removal
  }
}

// The keepalive record's keys are known; a duration the agent cannot read
// or would refuse is an error at its key.
TEST(CheckTest, KeepaliveRecord) {
  const auto with = [](const std::string& record) {
    return [record](const testsupport::TempDir& d, const FakeRoot&) {
      d.Write("config.json",
              Replace(kConfig, "\"entryPoints\": {}", "\"entryPoints\": {},\n" + record));
    };
  };
  // The loop below does not look at as_probe or args, so a row that needs either belongs in the
  // table of directories. A malformed duration stops at the first error, while values that parse
  // but are too short are reported one by one.
  const Case cases[] = {
      {"the package's",
       false,
       with(R"(    "keepalive": {"enabled": true, "interval": "30s", "timeout": "10s", )"
            R"("handshakeTimeout": "30s"})"),
       {kAsOwner, "0 errors, 0 warnings"},
       0},
      {"not a duration",
       false,
       with(R"(    "keepalive": {"enabled": true, "interval": "30 seconds"})"),
       {kAsOwner,
        "{dir}/config.json:8:36: error: json: time: invalid duration at line 8, column 48 (key "
        "\"interval\") (key \"keepalive\") (key \"central\")",
        "1 error, 0 warnings"},
       1},
      {"below a second",
       false,
       with(R"(    "keepalive": {"enabled": true, "timeout": "500ms", "handshakeTimeout": "0s"})"),
       {kAsOwner,
        "{dir}/config.json:8:36: error: keepalive timeout[500ms] is below 1s: the agent does not "
        "start",
        "{dir}/config.json:8:56: error: keepalive handshakeTimeout[0s] is below 1s: the agent "
        "does not start",
        "2 errors, 0 warnings"},
       1},
      {"below a second from the environment",
       false,
       [](const auto&, const FakeRoot&) {},
       {kAsOwner,
        "environment: error: keepalive interval[100ms] is below 1s: the agent does not start",
        "1 error, 0 warnings"},
       1,
       {{"_CENTRAL_KEEPALIVE_INTERVAL", "100ms"}}},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    FakeRoot root;
    dir.Write("config.json", kConfig, 0600);
    dir.Write("logging.json", kLogging, 0600);
    dir.Write("noauthprobe.json", "{\"tempKey\":\"k1\"}", 0600);
    // Overwrites the good config.json, or leaves it alone in the row where the environment carries
    // the bad value.
    c.change(dir, root);
    std::map<std::string, std::string> env = c.env;
    env.try_emplace("HOST_ROOT", root.path());
    const Ran ran = RunProbectl({"check"}, dir.path(), env);
    std::string want;
    for (const std::string& line : c.lines) want += Fill(line, dir.path()) + "\n";
    EXPECT_EQ(ran.out, want) << c.name;
    EXPECT_EQ(ran.status, c.status) << c.name;
  }
}

// config.json is read from the working directory and then from the
// configuration directory, the second overriding the first; logging.json
// only from the working directory and its config/.
TEST(CheckTest, ReadsWhereTheAgentReads) {
  // Two directories are needed to tell the sources apart: in the tables above one directory plays
  // both parts.
  testsupport::TempDir cwd, dir;
  // The number in place of the URL is a type error. Its key is at column 48 and the value at
  // column 55, and the message expected below gives both.
  cwd.Write("config.json", "{\"domain\": {\"apiKey\": \"from-cwd\"}, \"central\": {\"url\": 1}}");
  // There is no logging.json in the working directory itself, so this also covers the fallback to
  // config/.
  cwd.Write("config/logging.json", kLogging);
  // Has no apiKey, so a good result in the second run needs the key from the first document and
  // the URL from this one.
  dir.Write("config.json", "{\"central\": {\"url\": \"ws://127.0.0.1:1\"}}");
  dir.Write("logging.json", "not even json");  // not where the agent looks
  dir.Write("noauthprobe.json", "{\"tempKey\":\"k1\"}", 0600);
  // The first document fails as it is, so the second one is never read.
  Ran ran = RunProbectl({"check", "-config-dir", dir.path()}, cwd.path());
  // {cwd} is no placeholder of Fill(), so it is replaced in a second step, after {dir} and {me}.
  EXPECT_EQ(ran.out, ReplaceAll(Fill(std::string(kAsOwner) +
                                         "\n{cwd}/config.json:1:48: error: json: cannot decode "
                                         "number into text at line 1, column 55 (key \"url\") "
                                         "(key \"central\")\n1 error, 0 warnings\n",
                                     dir.path()),
                                "{cwd}", cwd.path()));
  EXPECT_EQ(ran.status, 1);
  // Now the first document can be read but leaves the URL empty, which would be an error by
  // itself. No findings therefore means that the second document was merged over it and the key
  // from the first was kept.
  cwd.Write("config.json",
            "{\"domain\": {\"apiKey\": \"from-cwd\"}, \"central\": {\"url\": \"\"}}");
  // Gives the flag with "=", where the first run used a separate argument; both forms have to
  // work.
  ran = RunProbectl({"check", "-config-dir=" + dir.path()}, cwd.path());
  EXPECT_EQ(ran.out, Fill(std::string(kAsOwner) + "\n0 errors, 0 warnings\n", dir.path()));
  EXPECT_EQ(ran.status, 0);
}

// Only undeny and reset write: a check and a state leave a fresh directory
// as it was.
TEST(CheckTest, WritesNothing) {
  testsupport::TempDir dir;
  dir.Write("config.json", kConfig, 0600);
  // Records each entry's path with its modification time, so a file created, removed or rewritten
  // changes the list even when its content stays the same.
  const auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
      names.push_back(
          e.path().string() + " " +
          std::to_string(std::filesystem::last_write_time(e).time_since_epoch().count()));
    }
    return names;
  };
  const auto before = listing();
  EXPECT_EQ(RunProbectl({"check"}, dir.path()).status, 1);  // no logging.json
  // There are no state documents in this directory, and the word reports that with a status of its
  // own, 3.
  EXPECT_EQ(RunProbectl({"state"}, dir.path()).status, 3);
  EXPECT_EQ(listing(), before);
}

}  // namespace
}  // namespace probectl_test
