// probectl state over the admission states, in text and JSON, and probectl
// undeny and reset: what they keep, what they remove, and when they refuse.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>

#include "run_probectl.h"
#include "temp_dir.h"

namespace probectl_test {
namespace {

// The 16-character key is shown as 01234567... and masked as ****cdef, the two forms the
// expectations below rely on. With both a key and a date, this document lets undeny and reset each
// remove one and keep the other.
const char kDenied[] = "{\"tempKey\":\"0123456789abcdef\",\"denyDate\":\"2017-09-14T01:21:33Z\"}";

// Each row lays out its own directory and runs the program twice, once for the text and once for
// the JSON. Both runs must end with the same status, since the output format has no say in it.
TEST(StateTest, EachSituationInTextAndJson) {
  struct Case {
    std::string name;
    // Without a value the file is not created at all, which is a different case from an empty
    // document "{}".
    std::optional<std::string> noauth, probe;
    std::string text, json;
    int status;
    std::optional<std::string> rejected = std::nullopt;  // the agent's note
  };
  // Rows in which several conditions hold at once fix the precedence: a date beats an identifier
  // and a matching note, a matching note beats an identifier, and an identifier without a key
  // counts for nothing. "{dir}" in the expectations is replaced by the row's directory before
  // comparing.
  const Case cases[] = {
      {"never started", std::nullopt, std::nullopt,
       "never registered: {dir}/noauthprobe.json holds no temporary key; the next start registers",
       "{\"state\":\"unregistered\",\"configDir\":\"{dir}\",\"tempKey\":null,\"probeId\":null,"
       "\"denyDate\":null,\"error\":null}",
       3},
      {"registration answered without a key", "{\"tempKey\":\"\"}", std::nullopt,
       "never registered: {dir}/noauthprobe.json holds no temporary key; the next start registers",
       "{\"state\":\"unregistered\",\"configDir\":\"{dir}\",\"tempKey\":null,\"probeId\":null,"
       "\"denyDate\":null,\"error\":null}",
       3},
      {"waiting", "{\"tempKey\":\"0123456789abcdef\"}", std::nullopt,
       "registered and waiting for a verdict: temporary key 01234567...; an operator accepts or "
       "denies the probe on the server",
       "{\"state\":\"waiting\",\"configDir\":\"{dir}\",\"tempKey\":\"01234567...\",\"probeId\":"
       "null,"
       "\"denyDate\":null,\"error\":null}",
       1},
      {"accepted", "{\"tempKey\":\"0123456789abcdef\"}", "{\"id\":\"probe-7\"}",
       "accepted: probe identifier probe-7",
       "{\"state\":\"accepted\",\"configDir\":\"{dir}\",\"tempKey\":\"01234567...\","
       "\"probeId\":\"probe-7\",\"denyDate\":null,\"error\":null}",
       0},
      {"denied after an acceptance", kDenied, "{\"id\":\"probe-7\"}",
       "denied on 2017-09-14 01:21:33 +0000 UTC: the agent refuses to start; \"probectl undeny "
       "-config-dir {dir}\" removes the denial, and the next start asks the server again",
       "{\"state\":\"denied\",\"configDir\":\"{dir}\",\"tempKey\":\"01234567...\","
       "\"probeId\":\"probe-7\",\"denyDate\":\"2017-09-14T01:21:33Z\",\"error\":null}",
       2},
      {"an identifier without a key registers anew", "{}", "{\"id\":\"probe-7\"}",
       "never registered: {dir}/noauthprobe.json holds no temporary key; the next start registers",
       "{\"state\":\"unregistered\",\"configDir\":\"{dir}\",\"tempKey\":null,\"probeId\":"
       "\"probe-7\",\"denyDate\":null,\"error\":null}",
       3},
      {"the server refused the key, even after an acceptance", "{\"tempKey\":\"0123456789abcdef\"}",
       "{\"id\":\"probe-7\"}",
       "rejected: the server refused the stored temporary key 01234567... (HTTP 401, first on "
       "2024-05-01 10:00:00 +0000 UTC): \"probectl reset -config-dir {dir}\" forgets it, and the "
       "next start registers anew",
       "{\"state\":\"rejected\",\"configDir\":\"{dir}\",\"tempKey\":\"01234567...\","
       "\"probeId\":\"probe-7\",\"denyDate\":null,\"error\":null}",
       4, R"({"key":"****cdef","status":401,"date":"2024-05-01T10:00:00Z"})"},
      {"a note of another key is no refusal", "{\"tempKey\":\"0123456789abcdef\"}", std::nullopt,
       "registered and waiting for a verdict: temporary key 01234567...; an operator accepts or "
       "denies the probe on the server",
       "{\"state\":\"waiting\",\"configDir\":\"{dir}\",\"tempKey\":\"01234567...\",\"probeId\":"
       "null,\"denyDate\":null,\"error\":null}",
       1, R"({"key":"****wxyz","status":401,"date":"2024-05-01T10:00:00Z"})"},
      {"a denial counts before a refusal", kDenied, std::nullopt,
       "denied on 2017-09-14 01:21:33 +0000 UTC: the agent refuses to start; \"probectl undeny "
       "-config-dir {dir}\" removes the denial, and the next start asks the server again",
       "{\"state\":\"denied\",\"configDir\":\"{dir}\",\"tempKey\":\"01234567...\","
       "\"probeId\":null,\"denyDate\":\"2017-09-14T01:21:33Z\",\"error\":null}",
       2, R"({"key":"****cdef","status":403})"},
      {"unreadable", "{\"tempKey\": 5}", std::nullopt,
       "unknown: {dir}/noauthprobe.json: json: cannot decode number into text at line 1, column 13 "
       "(key \"tempKey\")",
       "{\"state\":\"unknown\",\"configDir\":\"{dir}\",\"tempKey\":null,\"probeId\":null,"
       "\"denyDate\":null,\"error\":\"{dir}/noauthprobe.json: json: cannot decode number into "
       "text at line 1, column 13 (key \\\"tempKey\\\")\"}",
       3},
  };
  // The program runs from an unrelated directory, so the documents can be found only through
  // -config-dir and not through the working directory.
  testsupport::TempDir elsewhere;
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    if (c.noauth) dir.Write("noauthprobe.json", *c.noauth, 0600);
    if (c.probe) dir.Write("probe.json", *c.probe, 0600);
    if (c.rejected) dir.Write("rejected.json", *c.rejected, 0600);
    const Ran text = RunProbectl({"state", "-config-dir", dir.path()}, elsewhere.path());
    EXPECT_EQ(text.out, Fill(c.text, dir.path()) + "\n") << c.name;
    EXPECT_EQ(text.status, c.status) << c.name;
    const Ran json = RunProbectl({"state", "-config-dir", dir.path(), "--json"}, elsewhere.path());
    EXPECT_EQ(json.out, Fill(c.json, dir.path()) + "\n") << c.name;
    EXPECT_EQ(json.status, c.status) << c.name;
  }
}

// The absent noauthprobe.json is no error, so the load goes on to probe.json and fails there. No
// -config-dir is given: the working directory is the configuration directory.
TEST(StateTest, ADirectoryInPlaceOfTheStateIsUnknown) {
  testsupport::TempDir dir;
  std::filesystem::create_directory(dir / "probe.json");
  const Ran ran = RunProbectl({"state"}, dir.path());
  EXPECT_EQ(ran.out, Fill("unknown: {dir}/probe.json: is a directory\n", dir.path()));
  EXPECT_EQ(ran.status, 3);
}

// The environment overrides the documents for the agent, and so for state.
TEST(StateTest, TheEnvironmentCountsAsForTheAgent) {
  testsupport::TempDir dir;
  dir.Write("noauthprobe.json", "{\"tempKey\":\"0123456789abcdef\"}", 0600);
  // The document alone would give status 1, waiting. The date from the environment turns it into a
  // denial, status 2.
  const Ran ran = RunProbectl({"state"}, dir.path(), {{"_DENYDATE", "2020-01-02T03:04:05Z"}});
  EXPECT_EQ(ran.status, 2) << ran.out;
}

TEST(UndenyTest, RemovesTheDateAndKeepsTheKey) {
  testsupport::TempDir dir;
  // The mode differs from the 0600 of the other undeny tests, so that the check further down shows
  // the file's own mode being kept and not a fixed one being set.
  dir.Write("noauthprobe.json", kDenied, 0640);
  const Ran ran = RunProbectl({"undeny"}, dir.path());
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, Fill("removed the denial of 2017-09-14 01:21:33 +0000 UTC from "
                          "{dir}/noauthprobe.json; kept the temporary key 01234567..., so the "
                          "next start asks the server again\n",
                          dir.path()));
  // The agent's own writer: compact, the key kept, the mode kept.
  EXPECT_EQ(dir.Read("noauthprobe.json"), "{\"tempKey\":\"0123456789abcdef\"}");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "noauthprobe.json").c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode carries beside the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // With the date gone and the key kept, the agent is waiting again, which is status 1.
  EXPECT_EQ(RunProbectl({"state"}, dir.path()).status, 1);
  // Once more: nothing left to undo.
  const Ran again = RunProbectl({"undeny"}, dir.path());
  // Having nothing to remove is a success, so undeny can be repeated without harm to a script that
  // checks its status.
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, Fill("not denied: {dir}/noauthprobe.json holds no deny date; nothing "
                            "changed\n",
                            dir.path()));
}

// The date must go from the file although the environment sets one too, and a key from the
// environment must not replace the stored one on saving. The run succeeds but warns, because the
// agent would still see the date in its environment.
TEST(UndenyTest, KeepsTheEnvironmentOutOfTheDocument) {
  // The second row needs upper-casing that knows UTF-8: ä and Ä are two bytes each, so a
  // conversion of ASCII letters alone would look for the wrong variable.
  const struct {
    std::map<std::string, std::string> env;
    std::string warned;  // the variable the warning names
  } cases[] = {
      {{{"_TEMPKEY", "from-env"}, {"_DENYDATE", "2020-01-02T03:04:05Z"}}, "_DENYDATE"},
      // The agent's upper-case name: the prefix ä as Ä.
      {{{"CONFIG_ENV_PREFIX", "\xc3\xa4"}, {"\xc3\x84_DENYDATE", "2020-01-02T03:04:05Z"}},
       "\xc3\x84_DENYDATE"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    dir.Write("noauthprobe.json", kDenied, 0600);
    const Ran ran = RunProbectl({"undeny"}, dir.path(), c.env);
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(dir.Read("noauthprobe.json"), "{\"tempKey\":\"0123456789abcdef\"}");
    // Only the part that names the variable is compared; the rest of the warning may change
    // without breaking this test.
    EXPECT_NE(
        ran.err.find("warning: the environment variable " + c.warned + " still sets a deny date"),
        std::string::npos)
        << ran.err;
  }
}

// A process table laid out under HOST_PROC: one process with this command
// line and working directory.
void FakeProcess(const testsupport::TempDir& proc, const std::vector<std::string>& argv,
                 const std::string& cwd) {
  std::string cmdline;
  // Adding the character '\0' appends a real terminator after each argument, the layout of a
  // cmdline file on Linux. Adding the literal "\0" would append nothing.
  for (const auto& a : argv) cmdline += a + '\0';
  proc.Write("4242/cmdline", cmdline);
  // The link comes after the file, since the directory 4242 has to exist by then. It is what a
  // relative or default configuration directory of the process is resolved against.
  std::filesystem::create_directory_symlink(cwd, proc / "4242/cwd");
}

// undeny and reset share the refusal: the agent would write its own state
// over their change.
TEST(UndenyTest, UndenyAndResetRefuseWhileAnAgentRunsWithTheDirectory) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;  // "{dir}" is the configuration directory
    // Whether the process's working directory is the configuration directory or an unrelated one.
    // It decides the rows whose command line names no directory or only ".".
    bool cwd_is_dir;
    bool refused;
  };
  // In the "$STATE" row the text stands unexpanded on the command line and FakeProcess lays out no
  // environment, so the directory cannot be worked out; a refusal is expected there, as doubt
  // counts against the change. The last three rows show that another directory, a service command
  // or another program's name does not block it.
  const Case cases[] = {
      {"absolute option", {"/usr/bin/probe", "-config-dir", "{dir}"}, false, true},
      {"option with equals, to be cleaned", {"./probe", "--config-dir={dir}/./"}, false, true},
      {"the default, in its working directory", {"probe"}, true, true},
      {"relative option", {"probe", "-config-dir", "."}, true, true},
      {"a directory only its environment knows", {"probe", "-config-dir", "$STATE"}, false, true},
      {"another directory", {"probe", "-config-dir", "/elsewhere"}, false, false},
      {"a service command, not the agent",
       {"probe", "install", "-config-dir", "{dir}"},
       false,
       false},
      {"another program", {"probectl", "check", "-config-dir", "{dir}"}, false, false},
  };
  // What each leaves of kDenied once it has run.
  const std::map<std::string, std::string> after = {
      {"undeny", "{\"tempKey\":\"0123456789abcdef\"}"},
      {"reset", "{\"denyDate\":\"2017-09-14T01:21:33Z\"}"},
  };
  // Every row runs under both words, 8 rows by 2, each time with fresh directories, so no run sees
  // what another has changed.
  for (const auto& [word, left] : after)
    for (const Case& c : cases) {
      SCOPED_TRACE(word);
      // `dir` is the configuration directory and `proc` the made-up process table. `other` is
      // where the program itself runs, and where the process sits when it is not in `dir`.
      testsupport::TempDir dir, proc, other;
      dir.Write("noauthprobe.json", kDenied, 0600);
      std::vector<std::string> argv;
      for (const auto& a : c.argv) argv.push_back(Fill(a, dir.path()));
      FakeProcess(proc, argv, c.cwd_is_dir ? dir.path() : other.path());
      const Ran ran = RunProbectl({word, "-config-dir", dir.path()}, other.path(),
                                  {{"HOST_PROC", proc.path()}});
      // A refused run must leave the document byte for byte as it was; the same command with
      // --force must then go through although the process is still listed.
      if (c.refused) {
        EXPECT_EQ(ran.status, 1) << c.name;
        EXPECT_EQ(ran.err, Fill("probectl " + word +
                                    ": an agent runs with {dir} (process 4242); it would "
                                    "write its own state over the change: stop it first, or give "
                                    "--force\n",
                                dir.path()))
            << c.name;
        EXPECT_EQ(dir.Read("noauthprobe.json"), kDenied) << c.name;
        const Ran forced = RunProbectl({word, "-config-dir", dir.path(), "--force"}, other.path(),
                                       {{"HOST_PROC", proc.path()}});
        EXPECT_EQ(forced.status, 0) << c.name;
      } else {
        EXPECT_EQ(ran.status, 0) << c.name << ": " << ran.err;
      }
      // Holds for both branches: by now the change has been made, either at once or by the forced
      // run.
      EXPECT_EQ(dir.Read("noauthprobe.json"), left) << c.name;
    }
}

// The real process table: a process that calls itself probe, in the
// directory, with no option (so "." is its directory).
TEST(UndenyTest, FindsARealProcess) {
  testsupport::TempDir dir;
  dir.Write("noauthprobe.json", kDenied, 0600);
  testsupport::ChildOptions options;
  // The process gets no -config-dir, so its working directory is all that ties it to this
  // configuration.
  options.cwd = dir.path();
  // "exec -a" replaces bash by sleep under the name probe while keeping the process id, so
  // agent.pid() is the number the refusal has to show.
  testsupport::Child agent({"/bin/bash", "-c", "exec -a probe sleep 30"}, options);
  // Until the exec has happened the process is still bash.
  for (int i = 0; i < 200; ++i) {
    std::ifstream in("/proc/" + std::to_string(agent.pid()) + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The explicit length of 6 keeps the terminator in the string, so the whole name has to match
    // and probectl would not. Without the length the string would end before it. The loop waits
    // about two seconds at most, 200 rounds of 10 ms.
    if (cmdline.starts_with(std::string("probe\0", 6))) break;
    ::usleep(10000);
  }
  // Running from "/" makes -config-dir the only link to the directory, and HOST_PROC points the
  // search at the real table.
  const Ran ran = RunProbectl({"undeny", "-config-dir", dir.path()}, "/", {{"HOST_PROC", "/proc"}});
  EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
  EXPECT_NE(ran.err.find("(process " + std::to_string(agent.pid()) + ")"), std::string::npos)
      << ran.err;
  EXPECT_EQ(dir.Read("noauthprobe.json"), kDenied);
}

// reset forgets the key and the agent's note of its refusal, and nothing
// else: the deny date, probe.json and the document's mode stay.
TEST(ResetTest, ForgetsTheKeyAndOnlyTheKey) {
  struct Case {
    std::string name, noauth, left, out;
    // The exit status of "probectl state" after the reset: 3 for an agent that never registered, 2
    // for a denied one.
    int state_after;
  };
  // In the last row there is no key, yet the run succeeds and the document stays as it was.
  const Case cases[] = {
      {"a refused key", "{\"tempKey\":\"0123456789abcdef\"}", "{}",
       "forgot the temporary key 01234567... in {dir}/noauthprobe.json; the next start registers "
       "anew",
       3},
      {"a denied agent stays denied", kDenied, "{\"denyDate\":\"2017-09-14T01:21:33Z\"}",
       "forgot the temporary key 01234567... in {dir}/noauthprobe.json; the deny date of "
       "2017-09-14 01:21:33 +0000 UTC stays, so the agent still refuses to start (\"probectl "
       "undeny\" removes it); then it registers anew",
       2},
      {"nothing to forget", "{}", "{}",
       "no temporary key: {dir}/noauthprobe.json holds none; nothing changed", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    dir.Write("noauthprobe.json", c.noauth, 0640);
    dir.Write("probe.json", "{\"id\":\"probe-7\"}", 0600);
    // The note is present in each row, also in the one without a key, because reset removes it
    // before it looks for a key.
    dir.Write("rejected.json", R"({"key":"****cdef","status":401})", 0600);
    // The environment's overrides stay out of what is written back.
    const Ran ran = RunProbectl({"reset"}, dir.path(), {{"_ID", "from-env"}});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, Fill(c.out, dir.path()) + "\n");
    EXPECT_EQ(dir.Read("noauthprobe.json"), c.left);
    // The identifier of the earlier registration stays in its file, untouched by the reset and by
    // the _ID of the environment.
    EXPECT_EQ(dir.Read("probe.json"), "{\"id\":\"probe-7\"}");
    EXPECT_FALSE(std::filesystem::exists(dir / "rejected.json"));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "noauthprobe.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Although probe.json still holds an identifier, the first and last rows end as unregistered,
    // because without a key the identifier does not count.
    EXPECT_EQ(RunProbectl({"state"}, dir.path()).status, c.state_after);
  }
}

}  // namespace
}  // namespace probectl_test
