// The words, their usage and the usage errors, and what version reports.
#include <gtest/gtest.h>

#include <regex>

#include "run_probectl.h"
#include "temp_dir.h"

namespace probectl_test {
namespace {

// Runs probectl with good and bad command lines and checks the exit status and parts of what it
// prints. Help goes to standard output with status 0; usage errors go to standard error with
// status 2 and leave standard output empty. The second test matches the complete version report
// against a pattern.
TEST(CommandLineTest, UsageAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // Substrings, not whole texts; an empty one means that the row does not check it. out_lacks
    // proves that help for one word leaves out the others.
    std::string out_has, err_has, out_lacks;
  };
  // The general help indents its lines by two spaces, while the help for one word starts with
  // "usage: ". Flags may be typed with two dashes, but the messages name them with one, as in
  // "-json" for "--json".
  const Case cases[] = {
      {{"-h"}, 0, "  probectl undeny [-config-dir DIR] [--force]\n", "", ""},
      {{"--help"},
       0,
       "  probectl check [-config-dir DIR] [--user NAME] [--dial [--dial-limit DURATION]]\n",
       "",
       ""},
      {{"check", "-h"},
       0,
       "usage: probectl check [-config-dir DIR] [--user NAME] [--dial [--dial-limit DURATION]]\n",
       "",
       "probectl state"},
      {{"help", "reset"}, 0, "usage: probectl reset [-config-dir DIR] [--force]\n", "", "undeny"},
      {{"state", "--help"}, 0, "usage: probectl state [-config-dir DIR] [--json]\n", "", "undeny"},
      {{"help", "undeny"}, 0, "usage: probectl undeny [-config-dir DIR] [--force]\n", "", "--dial"},
      {{"version", "-h"}, 0, "usage: probectl version\n", "", "-config-dir"},
      {{}, 2, "", "probectl: no word given\n", ""},
      {{"bogus"}, 2, "", "probectl: unknown word \"bogus\"\n", ""},
      {{"--config-dir", "x"}, 2, "", "a word comes first", ""},
      {{"check", "--json"},
       2,
       "",
       "probectl: flag provided but not defined: -json\nusage: probectl check",
       ""},
      {{"state", "--dial"}, 2, "", "flag provided but not defined: -dial", ""},
      {{"undeny", "-config-dir"}, 2, "", "flag needs an argument: -config-dir", ""},
      {{"state", "extra"}, 2, "", "unexpected argument \"extra\"", ""},
      {{"state", "--json=maybe"}, 2, "", "invalid boolean value \"maybe\" for flag -json", ""},
      {{"check", "---dial"}, 2, "", "bad flag syntax: ---dial", ""},
      {{"version", "--force"}, 2, "", "flag provided but not defined: -force", ""},
      {{"reset", "--json"}, 2, "", "flag provided but not defined: -json", ""},
      {{"check", "--user"}, 2, "", "flag needs an argument: -user", ""},
      {{"check", "--user="}, 2, "", "flag -user wants a user's name or uid", ""},
      {{"check", "--dial-limit", "soon"},
       2,
       "",
       "invalid value \"soon\" for flag -dial-limit: want a duration such as 10s or 1m",
       ""},
      {{"check", "--dial-limit=0s"}, 2, "", "invalid value \"0s\" for flag -dial-limit", ""},
  };
  // One empty directory serves all rows, as each ends in help or a usage error and needs no
  // configuration.
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    std::string name;
    // The joined arguments identify the row in failure messages.
    for (const auto& a : c.args) name += a + " ";
    const Ran ran = RunProbectl(c.args, dir.path());
    EXPECT_EQ(ran.status, c.status) << name << "\n" << ran.out << ran.err;
    if (!c.out_has.empty()) {
      EXPECT_NE(ran.out.find(c.out_has), std::string::npos) << name << ran.out;
    }
    if (!c.err_has.empty()) {
      EXPECT_NE(ran.err.find(c.err_has), std::string::npos) << name << ran.err;
    }
    // This guard is needed: find("") returns 0, not npos, so an empty out_lacks would fail its
    // row.
    if (!c.out_lacks.empty()) {
      EXPECT_EQ(ran.out.find(c.out_lacks), std::string::npos) << name << ran.out;
    }
    if (c.status == 2) {
      EXPECT_EQ(ran.out, "") << name;
    }
  }
}

TEST(CommandLineTest, VersionNamesTheProgramTheLibrariesAndTheCompiler) {
  testsupport::TempDir dir;
  // Both spellings have to give the same report.
  for (const std::string word : {"version", "--version"}) {
    const Ran ran = RunProbectl({word}, dir.path());
    EXPECT_EQ(ran.status, 0);
    // regex_match has to cover the whole output, so an extra line or a changed order fails. Boost
    // is pinned to one exact version and needs an edit here when it is upgraded; the other lines
    // fix only the form of the number.
    EXPECT_TRUE(std::regex_match(ran.out, std::regex("probectl [0-9]+\\.[0-9]+\\.[0-9]+\n"
                                                     "OpenSSL [0-9]+\\.[0-9]+\\.[0-9]+[^\n]*\n"
                                                     "Boost 1\\.81\\.0\n"
                                                     "yaml-cpp [0-9]+\\.[0-9]+\\.[0-9]+\n"
                                                     "toml\\+\\+ [0-9]+\\.[0-9]+\\.[0-9]+\n"
                                                     "fmt [0-9]+\\.[0-9]+\\.[0-9]+\n"
                                                     "compiler (g\\+\\+|clang) [0-9.]+\n")))
        << ran.out;
  }
}

}  // namespace
}  // namespace probectl_test
