// The agent's command line over a table: words, options, help and errors, and
// what each writes where.
#include "main/command_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace main_unit {
namespace {

// The parser leaves the stream positioned after its output. The rewind brings it back to the
// start, and C also requires such a repositioning between writing and reading the same stream.
std::string ReadAll(std::FILE* f) {
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

// A failed parse splits the usage text over two streams: this heading goes to out, the option list
// below to err.
const std::string kUsageOut = "Usage of ./probe\n  [install | remove | start | stop | status]\n";
const std::string kUsageErr =
    "  -config-dir string\n    \tThe directory of config (default \".\")\n";

// When ok is false, command and configDir are not compared; the rows leave them empty.
struct Case {
  std::vector<std::string> args;  // without the program name
  bool ok;
  std::string command;
  std::string configDir;
  std::string err_line;  // the parser's line before the usage text, when !ok
};

TEST(CommandLineTest, Table) {
  // A command word counts only as the first argument and only when spelled exactly, so "Install"
  // and an "install" behind an option both leave command empty. An option without "=" takes the
  // next argument whatever it looks like, hence "-x" as a directory, and a repeated option keeps
  // its last value.
  const Case cases[] = {
      {{}, true, "", ".", ""},
      {{"status"}, true, "status", ".", ""},
      {{"Install"}, true, "", ".", ""},
      {{"installs", "-config-dir=/x"}, true, "", ".", ""},
      // Options after the command word are not parsed.
      {{"install", "-config-dir=/etc/agent"}, true, "install", ".", ""},
      {{"-config-dir=/etc/agent", "install"}, true, "", "/etc/agent", ""},
      {{"-config-dir", "/a"}, true, "", "/a", ""},
      {{"--config-dir", "/a"}, true, "", "/a", ""},
      {{"--config-dir=/a", "-config-dir=/b"}, true, "", "/b", ""},
      {{"-config-dir="}, true, "", "", ""},
      {{"-config-dir", "-x"}, true, "", "-x", ""},
      {{"--", "-x"}, true, "", ".", ""},
      {{"-", "-x"}, true, "", ".", ""},
      {{"run", "-x"}, true, "", ".", ""},
      {{"-x"}, false, "", "", "flag provided but not defined: -x\n"},
      {{"-x=1"}, false, "", "", "flag provided but not defined: -x\n"},
      {{"-config-dir"}, false, "", "", "flag needs an argument: -config-dir\n"},
      {{"---x"}, false, "", "", "bad flag syntax: ---x\n"},
      {{"-=x"}, false, "", "", "bad flag syntax: -=x\n"},
      {{"-h"}, false, "", "", ""},
      {{"-help"}, false, "", "", ""},
      {{"--help"}, false, "", "", ""},
      {{"--h"}, false, "", "", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"./probe"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Fresh files for each row keep one row's output out of the next. They vanish when closed, so
    // both are read before that.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const auto got = ParseCommandLine(args, out, err);
    const std::string out_text = ReadAll(out);
    const std::string err_text = ReadAll(err);
    std::fclose(out);
    std::fclose(err);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    // This must stop the test on a mismatch, because the branch below dereferences got.
    ASSERT_EQ(got.has_value(), c.ok) << line;
    if (c.ok) {
      EXPECT_EQ(got->daemonCommand, c.command) << line;
      EXPECT_EQ(got->configDir, c.configDir) << line;
      EXPECT_EQ(out_text, "") << line;
      EXPECT_EQ(err_text, "") << line;
    } else {
      EXPECT_EQ(out_text, kUsageOut) << line;
      // The help rows have an empty err_line, so they expect the option list alone, while the
      // other failures put their message in front of it.
      EXPECT_EQ(err_text, c.err_line + kUsageErr) << line;
    }
  }
}

}  // namespace
}  // namespace main_unit
