// Encoding records in every format, and Save's file rules: modes, owner,
// overwriting, links and failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "records.h"
#include "scoped.h"
#include "shared/config/config.h"
#include "temp_dir.h"

namespace shared::config {
namespace {

// Turns records into JSON, YAML and TOML with marshal, and checks what Save does to files with the
// result. Most encoding tests read the text back through unmarshalData and compare records, so
// they depend on the decoder as well; a few pin the exact text. Mid and TomlDoc exist to give two
// levels of nested tables. The Save tests work in the fixture's own directory and count its
// entries to notice files left behind. Some of them change process-wide settings, the file mode
// mask or the file size limit, and must restore these before an assertion can leave the test.
struct Mid {
  int64_t N = 0;
  fixture::Server Srv;
};
struct TomlDoc {
  std::string Title;
  Mid M;
};

}  // namespace

template <>
struct Describe<Mid> {
  static std::vector<FieldInfo> Fields() {
    // The output follows the order of this list, so "n" comes before the "srv" table.
    return {Field("N", &Mid::N, "n"), Field("Srv", &Mid::Srv, "srv")};
  }
};
template <>
struct Describe<TomlDoc> {
  static std::vector<FieldInfo> Fields() {
    // Member M is written as "mid": the third argument is the key in the document, the first only
    // names the field.
    return {Field("Title", &TomlDoc::Title, "title"), Field("M", &TomlDoc::M, "mid")};
  }
};

namespace {

using fixture::Sample;
using testing_support::EntryCount;
using testing_support::Mode;
using testing_support::ReadFile;
using testing_support::WriteFile;
using testsupport::TempDir;

// A record with values that are easy to damage: line breaks, quotes, markup characters and U+2028
// in Text, the word "true" and an empty string in List, a key with a space in Map.
Sample Full() {
  Sample s;
  s.Text = "line\n\"quoted\" <&> \u2028 8080";
  s.Count = -12;
  s.Flag = true;
  s.Ratio = 0.125;
  s.Opt = "";
  // Nine digits below the second and an offset of nine hours: a format that rounds the fraction or
  // converts to UTC fails the comparison of When.
  s.When = commons::Time{1505352093, 123456789, 9 * 3600};
  s.List = {"a", "true", ""};
  s.Map = {{"k", "v"}, {"with space", "x"}};
  s.Any = {{"n", boost::json::value(3)},
           {"s", boost::json::value("7")},
           {"l", boost::json::array{1, "a", true}}};
  s.Nested = {"n", {"t"}};
  s.Ref = fixture::Inner{"r", {}};
  s.Servers = {{"h0", 1}, {"h1", 2}};
  s.hidden = "secret";
  return s;
}

TEST(EncodeTest, JsonIsCompactOrderedHtmlSafeAndOmitsAbsent) {
  Sample s;
  s.Text = "<a&b>\u2028";
  s.Count = -3;
  s.Flag = true;
  s.Opt = "";  // present though empty
  s.List = {"x"};
  s.Map = {{"k", "v"}};
  s.Nested.Name = "n";
  s.Servers = {{"h", 1}};
  s.hidden = "secret";
  auto out = marshal(MakeTarget(s), ".json");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(
      *out,
      R"({"text":"\u003ca\u0026b\u003e\u2028","count":-3,"flag":true,"opt":"","list":["x"],)"
      R"("map":{"k":"v"},"nested":{"name":"n","tags":[]},"servers":[{"host":"h","port":1}]})");
}

// Equality is checked field by field with the extension in the message, so a failure names both
// the field and the format. back.hidden must be empty although the input had a value, since the
// encoder may not write it.
TEST(EncodeTest, EveryFormatReadsBackWhatItWrote) {
  for (const char* ext : {".json", ".yaml", ".yml", ".toml"}) {
    const Sample in = Full();
    auto out = marshal(MakeTarget(in), ext);
    ASSERT_TRUE(out.has_value()) << ext << ": " << out.error().message();
    Sample back;
    auto st = unmarshalData(MakeTarget(back), ext, *out);
    ASSERT_TRUE(st.has_value()) << ext << ": " << st.error().message() << "\n" << *out;
    EXPECT_EQ(back.Text, in.Text) << ext;
    EXPECT_EQ(back.Count, in.Count) << ext;
    EXPECT_EQ(back.Flag, in.Flag) << ext;
    EXPECT_EQ(back.Ratio, in.Ratio) << ext;
    EXPECT_EQ(back.Opt, in.Opt) << ext;
    EXPECT_EQ(back.When, in.When) << ext;
    EXPECT_EQ(back.List, in.List) << ext;
    EXPECT_EQ(back.Map, in.Map) << ext;
    EXPECT_EQ(back.Any, in.Any) << ext << "\n" << *out;
    EXPECT_EQ(back.Nested.Name, in.Nested.Name) << ext;
    EXPECT_EQ(back.Nested.Tags, in.Nested.Tags) << ext;
    ASSERT_TRUE(back.Ref.has_value()) << ext;
    EXPECT_EQ(back.Ref->Name, "r") << ext;
    ASSERT_EQ(back.Servers.size(), 2u) << ext;
    EXPECT_EQ(back.Servers[1].Host, "h1") << ext;
    EXPECT_EQ(back.Servers[1].Port, 2) << ext;
    EXPECT_EQ(back.hidden, "") << ext;
  }
}

// The reader takes a key in the plain form only up to 1024 characters as
// written, escapes and quotes included; longer keys must come out in a form
// it accepts.
TEST(EncodeTest, YamlKeysOfAnyLengthReadBack) {
  const std::string control(600, '\x01');  // 4 characters each once escaped
  Sample in;
  // The lengths straddle the limit: 1022 letters plus two quotes make exactly 1024. The control
  // key has only 600 characters but 2400 once escaped, so a check on the raw length would let it
  // through. The keys with digits, a line feed or ": " need quoting, which adds to their written
  // length.
  for (const std::string& key :
       {std::string(1022, 'a'), std::string(1023, 'b'), std::string(1024, 'c'),
        std::string(1025, 'd'), std::string(5000, 'e'), control, std::string(1023, '7'),
        "line\n" + std::string(1019, 'f'), std::string(1021, 'g') + ": x", "\"" + control}) {
    in.Map[key] = std::to_string(key.size());
  }
  auto out = marshal(MakeTarget(in), ".yaml");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  Sample back;
  auto st = unmarshalData(MakeTarget(back), ".yaml", *out);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(back.Map, in.Map);
}

// Control characters at the edges of a text: written plain, a carriage
// return before the final line feed or a trailing tab would be taken for
// layout and lost.
TEST(EncodeTest, YamlKeepsControlCharactersInTextsAndKeys) {
  for (const std::string& text :
       {std::string("a\r"), std::string("a\t"), std::string("\tb"), std::string("c\r\nd"),
        std::string("\x7f"), std::string("e\x1b")}) {
    Sample in;
    in.Text = text;
    // The same text serves as value and as key, because the two may be written in different forms.
    in.Map[text] = "v";
    auto out = marshal(MakeTarget(in), ".yaml");
    ASSERT_TRUE(out.has_value()) << out.error().message();
    Sample back;
    ASSERT_TRUE(unmarshalData(MakeTarget(back), ".yaml", *out).has_value()) << *out;
    EXPECT_EQ(back.Text, text) << *out;
    EXPECT_EQ(back.Map, in.Map) << *out;
  }
}

// Only the YAML reader lets text in that is not UTF-8; TOML must still write
// a document its own reader takes, as JSON does.
TEST(EncodeTest, TextThatIsNotUtf8IsWrittenAsReplacementCharacters) {
  Sample in;
  // \xff can never occur in UTF-8, \xc3\xa9 is a complete two-byte character, and the final \xc3
  // starts one that never ends. The first and last therefore become U+FFFD, bytes ef bf bd, while
  // the valid pair in the middle stays.
  in.Text = "a\xff\xc3\xa9\xc3";
  for (const char* ext : {".toml", ".json"}) {
    auto out = marshal(MakeTarget(in), ext);
    ASSERT_TRUE(out.has_value()) << ext;
    Sample back;
    ASSERT_TRUE(unmarshalData(MakeTarget(back), ext, *out).has_value()) << ext << ": " << *out;
    EXPECT_EQ(back.Text, "a\xef\xbf\xbd\xc3\xa9\xef\xbf\xbd") << ext;
  }
}

// A header is indented by the depth of its parent and its keys by two spaces more: [mid] at 0, its
// n at 2, [mid.srv] at 2, its host at 4. Headers carry the full dotted path.
TEST(EncodeTest, TomlIndentsNestedTablesByTwoSpaces) {
  TomlDoc d{"x", {1, {"h", 2}}};
  auto out = marshal(MakeTarget(d), ".toml");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out,
            "title = \"x\"\n"
            "\n"
            "[mid]\n"
            "  n = 1\n"
            "\n"
            "  [mid.srv]\n"
            "    host = \"h\"\n"
            "    port = 2\n");
}

// Encoding has no fallback chain, since nothing in a record tells which format is wanted. So
// .JSON, which can be read through the chain, is refused here.
TEST(EncodeTest, UnsupportedExtensions) {
  Sample s;
  const std::pair<const char*, const char*> cases[] = {
      {".txt", "Config: Not supported extention[.txt]"},
      {"", "Config: Not supported extention[]"},
      {".JSON", "Config: Not supported extention[.JSON]"},
  };
  for (const auto& [ext, want] : cases) {
    auto out = marshal(MakeTarget(s), ext);
    ASSERT_FALSE(out.has_value()) << ext;
    EXPECT_EQ(out.error().message(), want);
  }
  TempDir d;
  auto st = Save(s, d / "noext", true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "Config: Not supported extention[]");
  // The extension is refused before any file is created, even with overwriting allowed.
  EXPECT_EQ(EntryCount(d.path()), 0u);
}

// JSON has no form for NaN, so encoding must fail rather than write a document no reader takes.
// The Save failure test uses this as its encoding error.
TEST(EncodeTest, NotANumberCannotBeWrittenAsJson) {
  Sample s;
  s.Ratio = std::nan("");
  EXPECT_FALSE(marshal(MakeTarget(s), ".json").has_value());
}

class SaveTest : public ::testing::Test {
 protected:
  // Its encoded form is shorter than the old contents in the overwrite and link tests, so leftover
  // bytes would show.
  Sample Short() {
    Sample s;
    s.Text = "s";
    return s;
  }
  // A new fixture object is built for each test, so the entry counts start from this test's own
  // directory.
  TempDir dir_;
};

TEST_F(SaveTest, NewFileGetsOwnerOnlyBitsWhateverTheMask) {
  // With mask 022 a file created with the usual 0666 would end up as 0644, so 0600 can only come
  // from an explicit mode. The mask belongs to the whole process and is put back before the first
  // assertion, which could return early.
  const mode_t old = ::umask(022);
  auto st = Save(Short(), dir_ / "new.json", false);
  ::umask(old);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(Mode(dir_ / "new.json"), 0600u);
  EXPECT_EQ(ReadFile(dir_ / "new.json").substr(0, 12), R"({"text":"s",)");
  EXPECT_EQ(EntryCount(dir_.path()), 1u);
}

TEST_F(SaveTest, ExistingFileWithoutOverwriteIsLeftAlone) {
  WriteFile(dir_ / "x.json", "old");
  // "sub" does not exist, so the system could not open this path as written. The message shows it
  // made absolute and cleaned of "./" and "sub/..".
  testing_support::ScopedCwd cwd(dir_.path());
  auto st = Save(Short(), "./sub/../x.json", false);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "Config: File[" + (dir_ / "x.json") + "] is exist");
  EXPECT_EQ(ReadFile(dir_ / "x.json"), "old");
}

// The old file is 4098 bytes and has mode 0640, unlike the 0600 of a new file: writing without
// truncating would leave a tail, and a plain replacement would lose the bits.
TEST_F(SaveTest, OverwriteReplacesWholeKeepsBitsAndOwner) {
  const std::string path = dir_ / "x.json";
  WriteFile(path, std::string(4096, ' ') + "{}");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  // Only root may give a file away, so the owner is checked only when the test runs as root.
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
  }

  ASSERT_TRUE(Save(Short(), path, true).has_value());
  auto expected = marshal(MakeTarget(Short()), ".json");
  EXPECT_EQ(ReadFile(path), *expected);
  EXPECT_EQ(Mode(path), 0640u);
  if (root) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  EXPECT_EQ(EntryCount(dir_.path()), 1u);
}

// The link target is relative and must be resolved from the link's directory, not the current one.
TEST_F(SaveTest, LinkStaysAndItsTargetIsReplaced) {
  const std::string real = dir_ / "real.json";
  const std::string link = dir_ / "link.json";
  WriteFile(real, "{\"text\":\"old, and longer than the new one\"}");
  ASSERT_EQ(::symlink("real.json", link.c_str()), 0);
  ASSERT_TRUE(Save(Short(), link, true).has_value());

  struct stat st {};
  // lstat looks at the link itself; stat would follow it and could not show whether it had been
  // replaced by a regular file.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(real), *marshal(MakeTarget(Short()), ".json"));
  EXPECT_EQ(EntryCount(dir_.path()), 2u);
}

TEST_F(SaveTest, LinkOfAnotherUserIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a link that belongs to another user";
  const std::string real = dir_ / "real.json";
  WriteFile(real, "precious");
  // Covers a link to an existing file, which must not be overwritten, and a dangling one, through
  // which no file may be created.
  for (const char* target : {"real.json", "missing.json"}) {
    const std::string link = dir_ / "link.json";
    // Removes the link and not its target; on the first round there is nothing to remove, which is
    // not an error.
    std::filesystem::remove(link);
    ASSERT_EQ(::symlink(target, link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), 4242, 4242), 0);
    auto st = Save(Short(), link, true);
    ASSERT_FALSE(st.has_value()) << target;
    EXPECT_EQ(st.error().message(),
              "Config: File[" + link +
                  "] is a link owned by uid 4242, neither root nor this user: not followed");
    EXPECT_EQ(ReadFile(real), "precious");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.json"));
  }
  // The same link made by this user (root here) is followed.
  ASSERT_EQ(::lchown((dir_ / "link.json").c_str(), 0, 0), 0);
  // After the loop the link points to missing.json, so following it has to create that file.
  ASSERT_TRUE(Save(Short(), dir_ / "link.json", true).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "missing.json"));
}

TEST_F(SaveTest, FailuresLeaveTheOldDocumentAndNoTemporaryFile) {
  const std::string path = dir_ / "x.json";
  WriteFile(path, "old document");

  // An encoding error: nothing is written at all.
  Sample bad = Short();
  bad.Ratio = std::nan("");
  EXPECT_FALSE(Save(bad, path, true).has_value());
  EXPECT_EQ(ReadFile(path), "old document");
  EXPECT_EQ(EntryCount(dir_.path()), 1u);

  // A write that fails half-way (the file size limit is below the new size).
  Sample big = Short();
  big.Text = std::string(200, 'x');
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct sigaction ignore {
  }, previous{};
  // By default SIGXFSZ ends the process. Once it is ignored, a write beyond the limit fails with
  // an error that Save can report.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit small = old;
  // Only the soft limit is lowered. The hard one stays, so the old value can be restored without
  // privileges; the document with 200 letters is well above 64 bytes.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = Save(big, path, true);
  // Limit and signal handler are restored before st is examined, so a failed check does not leave
  // later tests with a 64-byte limit.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &previous, nullptr), 0);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find(path), std::string::npos) << st.error().message();
  EXPECT_EQ(ReadFile(path), "old document");
  // A single entry means the partly written file was removed.
  EXPECT_EQ(EntryCount(dir_.path()), 1u);
}

// Save does not create missing parent directories, and it does not replace a directory that stands
// at the target path. Both errors carry the system's own text.
TEST_F(SaveTest, MissingDirectoryAndDirectoryTargetAreSystemErrors) {
  auto missing = Save(Short(), dir_ / "no/such/x.json", true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos)
      << missing.error().message();

  std::filesystem::create_directories(dir_ / "d.json");
  auto is_dir = Save(Short(), dir_ / "d.json", true);
  ASSERT_FALSE(is_dir.has_value());
  EXPECT_NE(is_dir.error().message().find("Is a directory"), std::string::npos)
      << is_dir.error().message();
  // Only d.json is there: neither "no" nor a temporary file was left behind.
  EXPECT_EQ(EntryCount(dir_.path()), 1u);
}

}  // namespace
}  // namespace shared::config
