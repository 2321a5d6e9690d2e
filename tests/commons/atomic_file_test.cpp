// Whole-file replacement: modes, owner, links, and failures that leave the
// target as it was and no temporary file behind.
#include "commons/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace commons {
namespace {

namespace fs = std::filesystem;

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The names in `dir`, so that a test sees every leftover temporary file.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

class AtomicFileTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
};

TEST_F(AtomicFileTest, NewFileGetsTheModeAsked) {
  struct Case {
    ReplaceModes modes;
    mode_t mask;
    mode_t want;
  };
  const Case cases[] = {
      {{}, 022, 0644},  // a plain creation's bits
      {{}, 027, 0640},
      {{.created = 0600}, 022, 0600},
      {{.created = 0600}, 0777, 0600},  // the mask does not reach an explicit mode
      {{.forced = 0755}, 077, 0755},
      {{.created = 0600, .forced = 0750}, 0, 0750},
  };
  for (const Case& c : cases) {
    const std::string path = dir_ / "new";
    fs::remove(path);
    {
      ScopedUmask mask(c.mask);
      auto st = ReplaceFile(path, "body\n", c.modes);
      ASSERT_TRUE(st.has_value()) << st.error().message();
    }
    EXPECT_EQ(Mode(path), c.want) << std::oct << c.mask;
    EXPECT_EQ(dir_.Read("new"), "body\n");
    EXPECT_EQ(Entries(dir_.path()), std::vector<std::string>{"new"});
  }
}

TEST_F(AtomicFileTest, ExistingFileIsReplacedWholeAndKeepsModeAndOwner) {
  dir_.Write("doc", std::string(8192, '#'), 0640);
  const std::string path = dir_ / "doc";
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
  }

  ASSERT_TRUE(ReplaceFile(path, "short", {.created = 0600}).has_value());
  EXPECT_EQ(dir_.Read("doc"), "short");
  EXPECT_EQ(Mode(path), 0640u);
  if (root) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  EXPECT_EQ(Entries(dir_.path()), std::vector<std::string>{"doc"});

  ASSERT_TRUE(ReplaceFile(path, "again", {.forced = 0755}).has_value());
  EXPECT_EQ(Mode(path), 0755u);
  EXPECT_EQ(dir_.Read("doc"), "again");
}

// The caller's steps come where they say, durable or not: before the rename
// the new contents wait whole in the temporary file beside the old target;
// right after it the target holds them.
TEST_F(AtomicFileTest, StepsRunJustBeforeAndJustAfterTheRename) {
  for (const bool durable : {true, false}) {
    dir_.Write("doc", "old", 0600);
    std::vector<std::string> seen;
    const auto look = [&] {
      std::string tmp;
      for (const auto& name : Entries(dir_.path())) {
        if (name.rfind(".doc.tmp-", 0) == 0) tmp = dir_.Read(name);
      }
      seen.push_back(dir_.Read("doc") + "|" + tmp);
    };
    auto st = ReplaceFile(dir_ / "doc", "new", {.durable = durable},
                          {.before_rename = look, .renamed = look});
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(seen, (std::vector<std::string>{"old|new", "new|"})) << durable;
    EXPECT_EQ(Entries(dir_.path()), std::vector<std::string>{"doc"});
  }
  // A failure before the rename runs neither.
  bool ran = false;
  const auto mark = [&] { ran = true; };
  EXPECT_FALSE(
      ReplaceFile(dir_ / "no/such/dir", "x", {}, {.before_rename = mark, .renamed = mark}));
  EXPECT_FALSE(ran);
}

TEST_F(AtomicFileTest, LinkStaysAndTheFileItNamesIsReplaced) {
  dir_.Write("real/doc", "old", 0640);
  const std::string link = dir_ / "link";
  ASSERT_EQ(::symlink("real/doc", link.c_str()), 0);

  ASSERT_TRUE(ReplaceFile(link, "new").has_value());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(dir_.Read("real/doc"), "new");
  EXPECT_EQ(Mode(dir_ / "real/doc"), 0640u);
  // The temporary file was made beside the real file, and is gone.
  EXPECT_EQ(Entries(dir_ / "real"), std::vector<std::string>{"doc"});
  EXPECT_EQ(Entries(dir_.path()), (std::vector<std::string>{"link", "real"}));
}

TEST_F(AtomicFileTest, DanglingLinkIsReplacedByTheFile) {
  const std::string link = dir_ / "link";
  ASSERT_EQ(::symlink("nowhere/doc", link.c_str()), 0);
  ASSERT_TRUE(ReplaceFile(link, "new", {.created = 0600}).has_value());
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(dir_.Read("link"), "new");
}

TEST_F(AtomicFileTest, LeftoversOfTheNamedDocumentAreRemoved) {
  enum Kind { kFile, kLink, kDir, kTheirs };
  const struct {
    const char* name;
    Kind kind;
    bool removed;
  } entries[] = {
      {".probe.json.tmp-AbC123", kFile, true},
      {".probe.json.tmp-000000", kFile, true},
      {".probe.json.tmp-link00", kLink, true},  // the link goes, not what it names
      {".probe.json.tmp-dir000", kDir, false},
      {".probe.json.tmp-theirs", kTheirs, false},  // another user's
      {".probe.json.tmp-AbC12", kFile, false},     // not the shape a save makes
      {".probe.json.tmp-AbC1234", kFile, false},
      {".probe.json.tmp-ab_12c", kFile, false},
      {"probe.json.tmp-AAAAAA", kFile, false},
      {".config.json.tmp-AAAAAA", kFile, false},  // another document's
      {"probe.json", kFile, false},
  };
  const bool root = ::geteuid() == 0;
  dir_.Write("outside/doc", "kept");
  std::vector<std::string> want = {"outside"};
  int removed = 0;
  for (const auto& e : entries) {
    const std::string path = (dir_ / e.name);
    if (e.kind == kLink) {
      ASSERT_EQ(::symlink("outside/doc", path.c_str()), 0);
    } else if (e.kind == kDir) {
      fs::create_directory(path);
    } else {
      dir_.Write(e.name, "key");
    }
    // Only root can give a file away; without it the entry is ours.
    const bool theirs = e.kind == kTheirs && root;
    if (theirs) {
      ASSERT_EQ(::lchown(path.c_str(), 4242, 4242), 0);
    }
    const bool goes = e.removed || (e.kind == kTheirs && !theirs);
    removed += goes;
    if (!goes) want.push_back(e.name);
  }
  std::sort(want.begin(), want.end());

  EXPECT_EQ(RemoveLeftovers(dir_.path(), "probe.json"), removed);
  EXPECT_EQ(Entries(dir_.path()), want);
  EXPECT_EQ(dir_.Read("outside/doc"), "kept");
  EXPECT_EQ(RemoveLeftovers((dir_ / "missing"), "probe.json"), 0);
}

TEST_F(AtomicFileTest, FailuresNameTheStepAndLeaveNothingBehind) {
  const std::string missing = dir_ / "no/such/dir/doc";
  auto st = ReplaceFile(missing, "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "open " + missing + ": No such file or directory");

  // A directory in the way: everything up to the rename works, the rename
  // does not, and the temporary file must go.
  dir_.Write("busy/inside", "keep", 0644);
  const std::string busy = dir_ / "busy";
  st = ReplaceFile(busy, "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "rename " + fs::canonical(busy).string() + ": Is a directory");
  EXPECT_EQ(Entries(dir_.path()), std::vector<std::string>{"busy"});
  EXPECT_EQ(dir_.Read("busy/inside"), "keep");
}

}  // namespace
}  // namespace commons
