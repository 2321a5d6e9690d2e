// Loading from candidate files: their order, field-by-field overriding, the
// field pass and the choice of environment prefix.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <streambuf>

#include "records.h"
#include "scoped.h"
#include "scoped_env.h"
#include "shared/config/config.h"
#include "temp_dir.h"

namespace shared::config {
namespace {

using fixture::Sample;
using testing_support::ScopedCwd;
using testing_support::WriteFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// Loads records from files looked up first in the working directory and then in a configured one,
// and checks which file wins. Each test runs inside the temporary directory wd_ with
// CONFIG_ENV_PREFIX taken out of the environment, so the results depend on what the fixture and
// the test put there. Some tests ask getConfigFiles for the candidate list alone, others call
// Load, which decodes the candidates in that order and then fills fields from environment
// variables. LoadReader takes a stream instead and leaves out both the search and the environment
// step.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(wd_ / "a.json", "{}");
    WriteFile(conf_ / "a.json", "{}");
    // The directories carry a .json ending, so only their file type can keep them out of the
    // candidates.
    std::filesystem::create_directories(wd_ / "sub.json");
    std::filesystem::create_directories(conf_ / "sub.json");
    WriteFile(wd_ / "target.json", "{}");
    ASSERT_EQ(::symlink((wd_ / "target.json").c_str(), (wd_ / "link.json").c_str()), 0);
    // symlink does not look at its target, so the call succeeds although nowhere.json is never
    // created.
    ASSERT_EQ(::symlink((wd_ / "nowhere.json").c_str(), (wd_ / "dangling.json").c_str()), 0);
  }

  TempDir wd_, conf_;
  // Must come after wd_, whose path it needs. Members are destroyed in reverse, so the old working
  // directory is restored before wd_ goes away.
  ScopedCwd cwd_{wd_.path()};
  ScopedEnv prefix_{"CONFIG_ENV_PREFIX", std::nullopt};
};

TEST_F(FilesTest, CandidatesBothPassesInOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(getConfigFiles(conf_.path(), {"a.json"}), (V{wd_ / "a.json", conf_ / "a.json"}));
  // Pass 1 for every name first, then pass 2.
  EXPECT_EQ(getConfigFiles(conf_.path(), {"a.json", "link.json"}),
            (V{wd_ / "a.json", wd_ / "link.json", conf_ / "a.json"}));
  // Directories and dangling links are no candidates; a link to a file is.
  EXPECT_EQ(getConfigFiles(conf_.path(), {"sub.json", "dangling.json", "missing.json"}), V{});
  // No directory, or the working directory: the same file twice.
  EXPECT_EQ(getConfigFiles("", {"a.json"}), (V{wd_ / "a.json", wd_ / "a.json"}));
  EXPECT_EQ(getConfigFiles(wd_.path(), {"a.json"}), (V{wd_ / "a.json", wd_ / "a.json"}));
  // An absolute name is joined below the directory, not taken as it is.
  WriteFile(conf_.path() + wd_.path() + "/a.json", "{}");
  EXPECT_EQ(getConfigFiles(conf_.path(), {wd_ / "a.json"}),
            (V{wd_ / "a.json", conf_.path() + wd_.path() + "/a.json"}));
  EXPECT_EQ(getConfigFiles(conf_.path(), {}), V{});
}

TEST_F(FilesTest, LaterFileOverridesFieldByFieldMergesMapsReplacesLists) {
  WriteFile(wd_ / "m.json", R"({"text":"one","count":3,"map":{"a":"1","b":"2"},"list":["x","y"]})");
  WriteFile(conf_ / "m.json", R"({"text":"two","map":{"b":"B","c":"3"},"list":["z"]})");
  auto c = New();
  ASSERT_TRUE(c->SetConfigPath(conf_.path()).has_value());
  Sample s;
  ASSERT_TRUE(c->Load(s, {"m.json"}).has_value());
  EXPECT_EQ(s.Text, "two");
  // The second file has no count, so the 3 of the first one survives.
  EXPECT_EQ(s.Count, 3);
  // The key b is in both files and takes the later value; a and c come from one file each.
  EXPECT_EQ(s.Map, (std::map<std::string, std::string>{{"a", "1"}, {"b", "B"}, {"c", "3"}}));
  EXPECT_EQ(s.List, std::vector<std::string>{"z"});
}

TEST_F(FilesTest, FileReadTwiceEqualsReadOnce) {
  WriteFile(wd_ / "m.json", R"({"list":["x","y"],"map":{"a":"1"}})");
  Sample s;
  // Without a configured directory both passes find m.json. Appending on the second read would
  // give x, y, x, y.
  ASSERT_TRUE(New()->Load(s, {"m.json"}).has_value());
  EXPECT_EQ(s.List, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(s.Map.size(), 1u);
}

TEST_F(FilesTest, NoFilesStillRunsTheFieldPass) {
  ScopedEnv text("_Text", "from-env");
  Sample s;
  ASSERT_TRUE(New()->Load(s, {}).has_value());
  EXPECT_EQ(s.Text, "from-env");
  // Names that match no regular file are skipped in the search, so they are no error and the
  // record is filled as with an empty list.
  Sample t;
  ASSERT_TRUE(New()->Load(t, {"missing.json", "sub.json"}).has_value());
  EXPECT_EQ(t.Text, "from-env");
}

TEST_F(FilesTest, FirstFailingFileStopsTheLoad) {
  WriteFile(wd_ / "ok.json", R"({"text":"first"})");
  // The text ends where the value should start, so decoding this file fails.
  WriteFile(wd_ / "bad.json", R"({"count":)");
  WriteFile(wd_ / "late.json", R"({"count":9})");
  ScopedEnv flag("_FLAG", "true");
  Sample s;
  auto st = New()->Load(s, {"ok.json", "bad.json", "late.json"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(s.Text, "first");  // what came before stays
  EXPECT_EQ(s.Count, 0);       // later files are not read
  EXPECT_FALSE(s.Flag);        // and the field pass does not run
}

TEST_F(FilesTest, SetConfigPathKeepsOldDirectoryOnEmptyAndOnFailure) {
  WriteFile(conf_ / "only.json", R"({"text":"conf"})");
  auto c = New();
  ASSERT_TRUE(c->SetConfigPath(conf_.path()).has_value());
  // An empty path is accepted but does not clear the directory set just before.
  ASSERT_TRUE(c->SetConfigPath("").has_value());
  {
    // A relative directory cannot be resolved without a working directory.
    TempDir other;
    const std::string gone = other / "gone";
    // The order matters: the directory must exist to be entered, and must be removed while it is
    // the working directory for the lookup to fail.
    ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
    ScopedCwd lost(gone);
    ASSERT_EQ(::rmdir(gone.c_str()), 0);
    EXPECT_FALSE(c->SetConfigPath("elsewhere").has_value());
  }
  Sample s;
  ASSERT_TRUE(c->Load(s, {"only.json"}).has_value());
  // Load also succeeds when it finds no file, so only this text proves that conf_ is still
  // searched.
  EXPECT_EQ(s.Text, "conf");
}

TEST_F(FilesTest, PrefixChoice) {
  EXPECT_EQ(getENVPrefix(""), "");
  EXPECT_EQ(getENVPrefix("mine"), "mine");
  ScopedEnv p("CONFIG_ENV_PREFIX", "app");
  EXPECT_EQ(getENVPrefix(""), "app");
  EXPECT_EQ(getENVPrefix("mine"), "mine");

  ScopedEnv a("app_Text", "app-exact");
  ScopedEnv b("mine_Text", "mine-exact");
  Sample via_default;
  // The free function has no prefix of its own, so CONFIG_ENV_PREFIX decides and app_Text is read.
  ASSERT_TRUE(Load(via_default, {}).has_value());
  EXPECT_EQ(via_default.Text, "app-exact");

  auto c = New();
  c->SetEnvPrefix("mine");
  c->SetEnvPrefix("");  // changes nothing
  Sample via_own;
  ASSERT_TRUE(c->Load(via_own, {}).has_value());
  // app_Text is still set here, but a prefix given to the object wins over the environment.
  EXPECT_EQ(via_own.Text, "mine-exact");
}

// Serves `data`, then fails as a broken reader would.
class FailingBuf : public std::streambuf {
 public:
  explicit FailingBuf(std::string data) : data_(std::move(data)) {
    // The get area points straight into data_, so data_ must not change while the buffer is in
    // use.
    setg(data_.data(), data_.data(), data_.data() + data_.size());
  }

 protected:
  // Runs once the get area is used up, so the failure comes after the last byte and not in the
  // middle of the text.
  int_type underflow() override { throw std::runtime_error("device gone"); }

 private:
  std::string data_;
};

TEST_F(FilesTest, LoadReaderDecodesWhatWasReadAndRunsNoFieldPass) {
  ScopedEnv text("_TEXT", "env");
  Sample s;
  std::istringstream in("count = 4\n");
  ASSERT_TRUE(New()->LoadReader(s, ".toml", in).has_value());
  EXPECT_EQ(s.Count, 4);
  EXPECT_EQ(s.Text, "");

  FailingBuf buf(R"({"text":"partial"})");
  std::istream broken(&buf);
  Sample p;
  // The read failure is not passed on: the bytes that arrived form a complete document, and that
  // is what gets decoded.
  ASSERT_TRUE(New()->LoadReader(p, ".json", broken).has_value());
  EXPECT_EQ(p.Text, "partial");
}

}  // namespace
}  // namespace shared::config
