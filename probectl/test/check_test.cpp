// probectl check over a table of configuration directories: each case
// changes a good directory in one way and expects exactly these lines and
// this exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "run_probectl.h"
#include "temp_dir.h"

namespace probectl_test {
namespace {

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

const char kLogging[] =
    "{\"level\": \"info\", \"encoding\": \"json\", \"outputPaths\": [\"stdout\"]}\n";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

struct Case {
  std::string name;
  std::function<void(const testsupport::TempDir&)> change;
  std::vector<std::string> lines;  // "{dir}" is the directory
  int status;
  std::map<std::string, std::string> env = {};
};

TEST(CheckTest, TableOfDirectories) {
  const std::string uid = std::to_string(::getuid());
  const Case cases[] = {
      {"good", [](const auto&) {}, {"0 errors, 0 warnings"}, 0},
      {"misspelt key",
       [](const auto& d) { d.Write("config.json", Replace(kConfig, "\"apiKey\"", "\"apiKye\"")); },
       {"{dir}/config.json:3:5: warning: unknown key \"domain.apiKye\" is ignored; did you mean "
        "\"apiKey\"?",
        "{dir}/config.json: error: domain.apiKey is missing: the registration would carry no API "
        "key",
        "1 error, 1 warning"},
       1},
      {"misspelt key alone is a warning",
       [](const auto& d) {
         d.Write("config.json", Replace(kConfig, "\"entryPoints\"", "\"entryPoint\""));
       },
       {"{dir}/config.json:7:5: warning: unknown key \"central.entryPoint\" is ignored; did you "
        "mean \"entryPoints\"?",
        "0 errors, 1 warning"},
       0},
      {"syntax error",
       [](const auto& d) { d.Write("config.json", Replace(kConfig, "/api\",", "/api\"")); },
       {"{dir}/config.json:7:5: error: syntax error", "1 error, 0 warnings"},
       1},
      {"empty key",
       [](const auto& d) { d.Write("config.json", Replace(kConfig, "key-1", "")); },
       {"{dir}/config.json:3:5: error: domain.apiKey is empty: the registration would carry no API "
        "key",
        "1 error, 0 warnings"},
       1},
      {"bad scheme",
       [](const auto& d) { d.Write("config.json", Replace(kConfig, "ws://", "http://")); },
       {"{dir}/config.json:6:5: error: central.url \"http://127.0.0.1:1/api\": the scheme is "
        "\"http\", not ws or wss (malformed ws or wss URL)",
        "1 error, 0 warnings"},
       1},
      {"bad scheme from the environment",
       [](const auto&) {},
       {"environment: error: central.url \"ftp://127.0.0.1\": the scheme is \"ftp\", not ws or "
        "wss (malformed ws or wss URL)",
        "1 error, 0 warnings"},
       1,
       {{"_CENTRAL_URL", "ftp://127.0.0.1"}}},
      {"missing logging.json",
       [](const auto& d) { std::filesystem::remove(d / "logging.json"); },
       {"{dir}/logging.json: error: no such file, nor {dir}/config/logging.json: the agent does "
        "not start (\"no encoder name specified\")",
        "1 error, 0 warnings"},
       1},
      {"unknown log level",
       [](const auto& d) { d.Write("logging.json", Replace(kLogging, "info", "verbose")); },
       {"{dir}/logging.json:1:2: error: unrecognized level: \"verbose\"", "1 error, 0 warnings"},
       1},
      {"world-writable directory",
       [](const auto& d) { ::chmod(d.path().c_str(), 0777); },
       {"{dir}: error: the configuration directory is writable by others (mode 0777): anyone on "
        "the host can change what the agent reads and stores",
        "1 error, 0 warnings"},
       1},
      {"unreadable state: a directory in its place",
       [](const auto& d) {
         std::filesystem::remove(d / "noauthprobe.json");
         std::filesystem::create_directory(d / "noauthprobe.json");
       },
       {"{dir}/noauthprobe.json: error: is a directory, not a file: the agent can neither read "
        "nor write it",
        "1 error, 0 warnings"},
       1},
      {"state linked to /dev/zero",
       [](const auto& d) {
         std::filesystem::remove(d / "noauthprobe.json");
         std::filesystem::create_symlink("/dev/zero", d / "noauthprobe.json");
       },
       {"{dir}/noauthprobe.json: error: is a character device, not a file: the agent can neither "
        "read nor write it",
        "1 error, 0 warnings"},
       1},
      {"state of another user, readable by others",
       [](const auto& d) {
         ::chmod((d / "noauthprobe.json").c_str(), 0644);
         if (::chown((d / "noauthprobe.json").c_str(), 4321, 4321) != 0) FAIL() << "chown";
       },
       {"{dir}/noauthprobe.json: warning: is owned by uid 4321, not by the agent's user (uid " +
            uid + ", the owner of {dir})",
        "{dir}/noauthprobe.json: warning: is readable by others (mode 0644) and holds the "
        "temporary key",
        "0 errors, 2 warnings"},
       0},
      {"state of the wrong type",
       [](const auto& d) { d.Write("probe.json", "{\"id\": 5}", 0600); },
       {"{dir}/probe.json:1:2: error: json: cannot decode number into text at line 1, column 8 "
        "(key \"id\")",
        "1 error, 0 warnings"},
       1},
      {"huge document",
       [](const auto& d) { d.Write("config.json", kConfig + std::string(2 << 20, ' ')); },
       {"{dir}/config.json: error: is larger than 1 MiB (" +
            std::to_string(sizeof kConfig - 1 + (2 << 20)) + " bytes)",
        "1 error, 0 warnings"},
       1},
      {"binary document",
       [](const auto& d) {
         d.Write("config.json", std::string("\x7f"
                                            "ELF\x02\x01\x00",
                                            7));
       },
       {"{dir}/config.json:1:1: error: syntax error", "1 error, 0 warnings"},
       1},
      {"broken UTF-8",
       [](const auto& d) { d.Write("config.json", Replace(kConfig, "key-1", "key-\xc3(")); },
       {"{dir}/config.json:3:20: error: syntax error", "1 error, 0 warnings"},
       1},
      {"a directory in place of config.json",
       [](const auto& d) {
         std::filesystem::remove(d / "config.json");
         std::filesystem::create_directory(d / "config.json");
       },
       {"{dir}/config.json: warning: is a directory, not a file; the agent skips it",
        "{dir}/config.json: warning: no such file: only the environment configures the agent",
        "{dir}/config.json: error: domain.apiKey is missing: the registration would carry no API "
        "key",
        "{dir}/config.json: error: central.url is empty: the agent has no server to dial",
        "2 errors, 2 warnings"},
       1},
      {"denied",
       [](const auto& d) {
         d.Write("noauthprobe.json", "{\"tempKey\":\"k1\",\"denyDate\":\"2017-09-14T01:21:33Z\"}",
                 0600);
       },
       {"{dir}/noauthprobe.json: warning: the agent was denied on 2017-09-14 01:21:33 +0000 UTC "
        "and refuses to start; \"probectl undeny\" removes the denial",
        "0 errors, 1 warning"},
       0},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    dir.Write("config.json", kConfig, 0600);
    dir.Write("logging.json", kLogging, 0600);
    dir.Write("noauthprobe.json", "{\"tempKey\":\"k1\"}", 0600);
    c.change(dir);
    const Ran ran = RunProbectl({"check"}, dir.path(), c.env);
    std::string want;
    for (const std::string& line : c.lines) want += Fill(line, dir.path()) + "\n";
    EXPECT_EQ(ran.out, want) << c.name;
    EXPECT_EQ(ran.status, c.status) << c.name;
    EXPECT_EQ(ran.err, "") << c.name;
  }
}

// The keepalive record's keys are known; a duration the agent cannot read
// or would refuse is an error at its key.
TEST(CheckTest, KeepaliveRecord) {
  const auto with = [](const std::string& record) {
    return [record](const testsupport::TempDir& d) {
      d.Write("config.json",
              Replace(kConfig, "\"entryPoints\": {}", "\"entryPoints\": {},\n" + record));
    };
  };
  const Case cases[] = {
      {"the package's",
       with(R"(    "keepalive": {"enabled": true, "interval": "30s", "timeout": "10s", )"
            R"("handshakeTimeout": "30s"})"),
       {"0 errors, 0 warnings"},
       0},
      {"not a duration",
       with(R"(    "keepalive": {"enabled": true, "interval": "30 seconds"})"),
       {"{dir}/config.json:8:36: error: json: time: invalid duration at line 8, column 48 (key "
        "\"interval\") (key \"keepalive\") (key \"central\")",
        "1 error, 0 warnings"},
       1},
      {"below a second",
       with(R"(    "keepalive": {"enabled": true, "timeout": "500ms", "handshakeTimeout": "0s"})"),
       {"{dir}/config.json:8:36: error: keepalive timeout[500ms] is below 1s: the agent does not "
        "start",
        "{dir}/config.json:8:56: error: keepalive handshakeTimeout[0s] is below 1s: the agent "
        "does not start",
        "2 errors, 0 warnings"},
       1},
      {"below a second from the environment",
       [](const auto&) {},
       {"environment: error: keepalive interval[100ms] is below 1s: the agent does not start",
        "1 error, 0 warnings"},
       1,
       {{"_CENTRAL_KEEPALIVE_INTERVAL", "100ms"}}},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    dir.Write("config.json", kConfig, 0600);
    dir.Write("logging.json", kLogging, 0600);
    dir.Write("noauthprobe.json", "{\"tempKey\":\"k1\"}", 0600);
    c.change(dir);
    const Ran ran = RunProbectl({"check"}, dir.path(), c.env);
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
  testsupport::TempDir cwd, dir;
  cwd.Write("config.json", "{\"domain\": {\"apiKey\": \"from-cwd\"}, \"central\": {\"url\": 1}}");
  cwd.Write("config/logging.json", kLogging);
  dir.Write("config.json", "{\"central\": {\"url\": \"ws://127.0.0.1:1\"}}");
  dir.Write("logging.json", "not even json");  // not where the agent looks
  // The first document fails as it is, so the second one is never read.
  Ran ran = RunProbectl({"check", "-config-dir", dir.path()}, cwd.path());
  EXPECT_EQ(ran.out,
            Fill("{dir}/config.json:1:48: error: json: cannot decode number into text at "
                 "line 1, column 55 (key \"url\") (key \"central\")\n1 error, 0 warnings\n",
                 cwd.path()));
  EXPECT_EQ(ran.status, 1);
  cwd.Write("config.json",
            "{\"domain\": {\"apiKey\": \"from-cwd\"}, \"central\": {\"url\": \"\"}}");
  ran = RunProbectl({"check", "-config-dir=" + dir.path()}, cwd.path());
  EXPECT_EQ(ran.out, "0 errors, 0 warnings\n");
  EXPECT_EQ(ran.status, 0);
}

// Only undeny writes: a check and a state leave a fresh directory as it was.
TEST(CheckTest, WritesNothing) {
  testsupport::TempDir dir;
  dir.Write("config.json", kConfig, 0600);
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
  EXPECT_EQ(RunProbectl({"state"}, dir.path()).status, 3);
  EXPECT_EQ(listing(), before);
}

}  // namespace
}  // namespace probectl_test
