// The host description over fixture trees: platforms and their families, host
// identifiers, and sources that are missing, odd or slow.
#include "auth/host_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "commons/limits.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace auth {
namespace {

using Host = central::api::module::NoAuthProbeDescriptionHost;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using namespace std::string_literals;

// A content of kDir makes a directory in place of the file: it exists but
// can't be read as a file.
constexpr char kDir[] = "<dir>";

// The folder is made before the loop, so an empty map still leaves an existing, empty folder.
// Names in the map are relative to that folder, and the folder itself may be a nested path such as
// "sys/class/dmi/id". Files from an earlier call are not removed, so a second call adds to what is
// there.
void Populate(const TempDir& root, const std::string& folder,
              const std::map<std::string, std::string>& files) {
  root.Mkdir(folder);
  for (const auto& [name, content] : files) {
    // This compares the text, not the pointer, so a table row may spell out "<dir>" itself and get
    // a directory too.
    if (content == kDir) {
      root.Mkdir(folder + "/" + name);
    } else {
      root.Write(folder + "/" + name, content);
    }
  }
}

// Fixed paths inside `root`; the programs and raspi-config exist only when
// a test writes them.
HostPaths PathsIn(const TempDir& root) {
  // Only these four paths are passed in. The etc, proc and sys roots come from HOST_ETC, HOST_PROC
  // and HOST_SYS, so a test has to set those as well to keep the machine's own files out of the
  // result.
  return HostPaths{.hostname = root / "hostname",
                   .lsb_release = root / "bin/lsb_release",
                   .raspi_config = root / "bin/raspi-config",
                   .sysctl = root / "bin/sysctl"};
}

// One fixture tree and the exact strings expected from it. An empty expected string means the
// field must stay empty, not that it goes unchecked.
struct PlatformCase {
  const char* name;
  // File name to content, for the fixture's etc folder. An empty map gives an etc folder with
  // nothing in it.
  std::map<std::string, std::string> etc;
  std::optional<std::string> lsb_release_output;  // the tool's output, when installed
  // Whether a raspi-config file is present. With debian_version "10.4" it turns the expected
  // platform from debian to raspbian, while family and version stay as for Debian.
  bool raspi_config;
  std::string platform;
  std::string family;
  std::string version;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failure would show the struct as raw bytes.
void PrintTo(const PlatformCase& c, std::ostream* os) { *os << c.name; }

class PlatformTest : public ::testing::TestWithParam<PlatformCase> {};

TEST_P(PlatformTest, Identifies) {
  const PlatformCase& c = GetParam();
  TempDir root;
  Populate(root, "etc", c.etc);
  // The script exits with 64 when given any argument, so the reader must call it bare. The output
  // is passed through '%s', so percent signs and backslashes in it stay as they are, and no line
  // feed is added: each row writes its own. A row's output must not hold a single quote, which
  // would end the shell string.
  if (c.lsb_release_output)
    root.Script("bin/lsb_release",
                "[ \"$#\" = 0 ] || exit 64\nprintf '%s' '" + *c.lsb_release_output + "'");
  // The file is written empty and is not a runnable program: its presence alone has to be enough.
  if (c.raspi_config) root.Write("bin/raspi-config", "");
  ScopedEnv env("HOST_ETC", root / "etc");

  const Host info = ReadPlatform(PathsIn(root));
  EXPECT_EQ(info.Platform, c.platform);
  EXPECT_EQ(info.PlatformFamily, c.family);
  EXPECT_EQ(info.PlatformVersion, c.version);
}

// Rows with several sources pin which one decides: oracle-release beats redhat-release, and a
// SuSE-release that can't be read still keeps arch-release from being used. Values are taken raw,
// so ID="rocky" keeps its quotes and then matches no family. VERSION 12 with PATCHLEVEL 3 gives
// "12.3". In the binary row the s suffix keeps the text beyond the zero byte, and the literal is
// split after \x7f because the E of ELF would otherwise be read as a further hex digit.
const PlatformCase kPlatformCases[] = {
    {"UbuntuViaLsbRelease",
     {{"debian_version", "stretch/sid\n"},
      {"lsb-release", "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=16.04\nDISTRIB_CODENAME=xenial\n"}},
     std::nullopt,
     false,
     "ubuntu",
     "debian",
     "16.04"},
    {"LinuxMintViaLsbTool",
     {{"debian_version", "bookworm/sid\n"}},
     "Distributor ID:LinuxMint\nRelease:21.2\n",
     false,
     "linuxmint",
     "debian",
     "21.2"},
    {"LsbToolValuesKeepTheirBlanks",
     {{"debian_version", "12.1\n"}},
     "Distributor ID:\tUbuntu\nRelease:\t22.04\n",
     false,
     "debian",
     "debian",
     "12.1"},
    {"CentOSRedhatRelease",
     {{"redhat-release", "CentOS Linux release 7.4.1708 (Core)\n"}},
     std::nullopt,
     false,
     "centos",
     "rhel",
     "7.4.1708"},
    {"RedHatRelease",
     {{"redhat-release", "Red Hat Enterprise Linux Server release 7.4 (Maipo)\n"}},
     std::nullopt,
     false,
     "redhat",
     "rhel",
     "7.4"},
    {"FedoraRawhide",
     {{"redhat-release", "Fedora release 40 (Rawhide)\n"}},
     std::nullopt,
     false,
     "fedora",
     "fedora",
     "rawhide"},
    {"ReleaseNumberNeedsADigit",
     {{"system-release", "Amazon Linux release two, release 2.0.1 (Karoo)\n"}},
     std::nullopt,
     false,
     "amazon",
     "rhel",
     "2.0.1"},
    {"QuotedOsReleaseIdHasNoFamily",
     {{"os-release",
       "NAME=\"Rocky\"\nID=\"rocky\"\nVERSION=\"9.2 (Blue Onyx)\"\nVERSION_ID=\"9.2\"\n"}},
     std::nullopt,
     false,
     "\"rocky\"",
     "",
     "\"9.2 (Blue Onyx)\""},
    {"OsReleaseLastLineWinsAndSecondEqualsEndsTheValue",
     {{"os-release", "ID=alpha\nID=fedora=x\nVERSION=38\n"}},
     std::nullopt,
     false,
     "fedora",
     "fedora",
     "38"},
    {"EmptyDebianVersion",
     {{"debian_version", ""}, {"os-release", "ID=other\n"}},
     std::nullopt,
     false,
     "debian",
     "debian",
     ""},
    {"DebianVersionIsADirectory",
     {{"debian_version", kDir}},
     std::nullopt,
     false,
     "debian",
     "debian",
     ""},
    {"Raspbian", {{"debian_version", "10.4\n"}}, std::nullopt, true, "raspbian", "debian", "10.4"},
    {"SuseWithPatchlevel",
     {{"SuSE-release", "SUSE Linux Enterprise Server 12 (x86_64)\nVERSION = 12\nPATCHLEVEL = 3\n"}},
     std::nullopt,
     false,
     "suse",
     "suse",
     "12.3"},
    {"OpenSuse",
     {{"SuSE-release", "openSUSE 13.2 (x86_64)\nVERSION = 13.2\nCODENAME = Harlequin\n"}},
     std::nullopt,
     false,
     "opensuse",
     "suse",
     "13.2"},
    {"UnreadableSuseDecidesWithNothing",
     {{"SuSE-release", kDir}, {"arch-release", ""}},
     std::nullopt,
     false,
     "",
     "",
     ""},
    {"UnreadableRedhatReleaseStillDecides",
     {{"redhat-release", kDir}, {"os-release", "ID=fedora\n"}},
     std::nullopt,
     false,
     "",
     "",
     ""},
    {"UnreadableOracleKeepsItsName",
     {{"oracle-release", kDir}, {"redhat-release", "Red Hat release 8\n"}},
     std::nullopt,
     false,
     "oracle",
     "rhel",
     ""},
    {"EnterpriseRelease",
     {{"enterprise-release", "Enterprise Linux Enterprise Linux Server release 5.8 (Carthage)\n"}},
     std::nullopt,
     false,
     "oracle",
     "rhel",
     "5.8"},
    {"Gentoo",
     {{"gentoo-release", "Gentoo Base System release 2.14\n"}},
     std::nullopt,
     false,
     "gentoo",
     "gentoo",
     "2.14"},
    {"Alpine",
     {{"alpine-release", "3.18.4\n"}, {"os-release", "ID=alpine\n"}},
     std::nullopt,
     false,
     "alpine",
     "alpine",
     "3.18.4"},
    {"ArchTakesTheLsbRelease",
     {{"arch-release", ""}, {"lsb-release", "DISTRIB_ID=Arch\nDISTRIB_RELEASE=rolling\n"}},
     std::nullopt,
     false,
     "arch",
     "arch",
     "rolling"},
    {"OnlyAnLsbIdentifier",
     {{"lsb-release", "DISTRIB_ID=Fedora\nDISTRIB_RELEASE=38\n"}},
     std::nullopt,
     false,
     "fedora",
     "fedora",
     "38"},
    {"LsbIdentifierNamesMapped",
     {},
     "Distributor ID:XenServer\nRelease:7.0\n",
     false,
     "xenserver",
     "rhel",
     "7.0"},
    {"LsbReleaseWithoutIdentifier",
     {{"lsb-release", "DISTRIB_RELEASE=1.0\n"}},
     std::nullopt,
     false,
     "",
     "",
     ""},
    {"LsbValuesKeepQuotes",
     {{"lsb-release", "DISTRIB_ID=\"Ubuntu\"\nDISTRIB_RELEASE=\"20.04\"\n"}},
     std::nullopt,
     false,
     "\"ubuntu\"",
     "",
     "\"20.04\""},
    {"LsbFileWinsOverTheTool",
     {{"lsb-release", "DISTRIB_ID=RedHat\n"}},
     "Distributor ID:Amazon\n",
     false,
     "redhat",
     "rhel",
     ""},
    {"UnreadableLsbFileLeavesItEmpty",
     {{"lsb-release", kDir}, {"debian_version", "9\n"}},
     "Distributor ID:Ubuntu\nRelease:18.04\n",
     false,
     "debian",
     "debian",
     "9"},
    {"OracleBeforeRedhat",
     {{"oracle-release", "Oracle Linux Server release 7.9\n"},
      {"redhat-release", "Red Hat release 7\n"}},
     std::nullopt,
     false,
     "oracle",
     "rhel",
     "7.9"},
    {"LastLineWithoutLineFeedIsNotRead",
     {{"redhat-release", "CentOS release 6.10 (Final)"}},
     std::nullopt,
     false,
     "",
     "",
     ""},
    {"BinaryReleaseFile",
     {{"redhat-release",
       "\x7f"
       "ELF\x01\x00\xff release 1.2\x00\n"s}},
     std::nullopt,
     false,
     "\x7f"
     "elf\x01\x00\xff"s,
     "",
     "1.2"},
    {"NothingAtAll", {}, std::nullopt, false, "", "", ""},
};

// The case name becomes part of the test name, so it must be unique within the table and hold only
// letters, digits and underscores. GoogleTest refuses other names when it registers the tests.
INSTANTIATE_TEST_SUITE_P(Fixtures, PlatformTest, ::testing::ValuesIn(kPlatformCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The script leaves a trace in a log file, and the file's existence tells whether it ran. The half
// that expects no run must come first, since the log is not deleted in between. This is a plain
// TEST: the table's suite is registered as Fixtures/PlatformTest, so the two don't clash.
TEST(PlatformTest, LsbToolRunsOnlyWhenTheIdentityMatters) {
  TempDir root;
  const std::string log = root / "ran";
  root.Script("bin/lsb_release", "echo x >> '" + log + "'\necho 'Distributor ID:Ubuntu'");
  ScopedEnv env("HOST_ETC", root / "etc");

  Populate(root, "etc", {{"redhat-release", "CentOS Linux release 7.4.1708 (Core)\n"}});
  EXPECT_EQ(ReadPlatform(PathsIn(root)).Platform, "centos");
  EXPECT_FALSE(std::filesystem::exists(log));

  // Populate only adds files, so the earlier release file has to be removed by hand, or both would
  // be present for the second reading.
  std::filesystem::remove(root / "etc/redhat-release");
  Populate(root, "etc", {{"debian_version", "9\n"}});
  EXPECT_EQ(ReadPlatform(PathsIn(root)).Platform, "ubuntu");
  EXPECT_TRUE(std::filesystem::exists(log));
}

// Polls every 5 ms until the file exists or the patience runs out. Existence is checked before the
// clock, so a file already there gives true even with no patience left. The steady clock keeps
// changes of the system time from shortening or stretching the wait.
bool WaitForFile(const std::string& path, std::chrono::milliseconds patience) {
  const auto end = std::chrono::steady_clock::now() + patience;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Begin starts the tool at once where the platform will look at the LSB
// identity and only the tool can give it, and nowhere else; Finish then
// reads what ReadHostInfo reads.
TEST(HostReadingTest, BeginStartsTheLsbToolOnlyWhereThePlatformNeedsIt) {
  const struct {
    const char* label;
    std::map<std::string, std::string> etc;
    // Whether the tool has to start. In the arch-release row it does, yet only the version is
    // taken from it: the platform stays "arch" while "22.04" is the tool's answer.
    bool runs;
    std::string platform;
    std::string version;
  } cases[] = {
      {"debian_version", {{"debian_version", "12.4\n"}}, true, "ubuntu", "22.04"},
      {"arch-release", {{"arch-release", ""}}, true, "arch", "22.04"},
      {"no release file", {}, true, "ubuntu", "22.04"},
      {"redhat-release",
       {{"redhat-release", "CentOS Linux release 7.4.1708 (Core)\n"}},
       false,
       "centos",
       "7.4.1708"},
      {"lsb-release beside debian_version",
       {{"debian_version", "12\n"}, {"lsb-release", "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=20.04\n"}},
       false,
       "ubuntu",
       "20.04"},
  };
  for (const auto& c : cases) {
    TempDir root;
    // Two marker files form a handshake: the script creates the first when it starts and loops
    // until the test creates the second.
    const std::string ran = root / "ran", go = root / "go";
    // The tool notes its start, then answers only once the test lets it.
    root.Script("bin/lsb_release", "echo x > '" + ran + "'\nwhile [ ! -e '" + go +
                                       "' ]; do sleep 0.01; done\n"
                                       "printf 'Distributor ID:Ubuntu\\nRelease:22.04\\n'");
    Populate(root, "etc", c.etc);
    ScopedEnv env("HOST_ETC", root / "etc");

    HostReading reading = HostReading::Begin(PathsIn(root));
    // Only Begin has been called at this point, so the marker proves that the tool was started
    // there and not later by Finish. Rows without a run skip the wait, which would otherwise use
    // up its full five seconds.
    if (c.runs) {
      EXPECT_TRUE(WaitForFile(ran, std::chrono::seconds(5))) << c.label;
    }
    // This must come before Finish: until the file exists the script gives no answer, and Finish
    // would be waiting on a tool that is itself waiting for the test.
    root.Write("go", "");
    const Host info = reading.Finish();
    EXPECT_EQ(info.Platform, c.platform) << c.label;
    EXPECT_EQ(info.PlatformVersion, c.version) << c.label;
    // Checked after Finish, so for the rows without a run it covers both calls.
    EXPECT_EQ(std::filesystem::exists(ran), c.runs) << c.label;
  }
}

// Opening a FIFO for reading normally blocks until a writer appears, and here none ever does, so a
// plain blocking open would hang the test. The file's existence still settles the platform as
// alpine; only the version is empty.
TEST(PlatformTest, FifoInPlaceOfAReleaseFileReadsAsEmpty) {
  TempDir root;
  root.Mkdir("etc");
  ASSERT_EQ(::mkfifo((root / "etc/alpine-release").c_str(), 0644), 0);
  ScopedEnv env("HOST_ETC", root / "etc");
  const Host info = ReadPlatform(PathsIn(root));
  EXPECT_EQ(info.Platform, "alpine");
  EXPECT_EQ(info.PlatformVersion, "");
}

// The tool prints a usable identifier before it hangs. The empty platform shows that output from a
// tool that was given up is dropped whole, since "amazon" would otherwise appear. No etc folder is
// created, so no release file can supply a name instead.
TEST(PlatformTest, LsbToolThatHangsIsGivenUpAfterThreeSeconds) {
  TempDir root;
  root.Script("bin/lsb_release", "echo 'Distributor ID:Amazon'; /bin/sleep 30");
  ScopedEnv env("HOST_ETC", root / "etc");
  const auto start = std::chrono::steady_clock::now();
  const Host info = ReadPlatform(PathsIn(root));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(info.Platform, "");
  // The lower bound sits slightly under three seconds to allow for timing slack. The upper one
  // leaves room for a busy machine but is far below the script's 30 seconds, so waiting for the
  // script to end would fail.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::seconds(10));
}

// Names match whole and in lower case: "Debian" has no family, and neither has "enterprise",
// although "enterpriseenterprise" belongs to rhel. A caller must therefore lower-case the name
// first.
TEST(PlatformFamilyTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"debian", "debian"},
      {"linuxmint", "debian"},
      {"enterpriseenterprise", "rhel"},
      {"ibm_powerkvm", "rhel"},
      {"cloudlinux", "rhel"},
      {"opensuse", "suse"},
      {"coreos", "coreos"},
      {"exherbo", "exherbo"},
      {"slackware", "slackware"},
      {"Debian", ""},
      {"", ""},
      {"enterprise", ""},
  };
  for (const auto& [platform, family] : cases)
    EXPECT_EQ(PlatformFamily(platform), family) << platform;
}

// The two sources of a host identifier and the result expected from them. The product UUID comes
// first, and the sysctl tool is the fallback.
struct HostIDCase {
  const char* name;
  std::optional<std::string> product_uuid;  // nullopt: no such file
  // The body is appended after the script's check of its call, so it runs only when arguments and
  // environment are as expected.
  std::optional<std::string> sysctl;        // script body, nullopt: not installed
  std::string host_id;
};

void PrintTo(const HostIDCase& c, std::ostream* os) { *os << c.name; }

class HostIDTest : public ::testing::TestWithParam<HostIDCase> {};

TEST_P(HostIDTest, Reads) {
  const HostIDCase& c = GetParam();
  TempDir root;
  // Without a value even the folder is missing, which differs from the "<dir>" row, where
  // product_uuid exists but can't be read.
  if (c.product_uuid) Populate(root, "sys/class/dmi/id", {{"product_uuid", *c.product_uuid}});
  // The tool answers only to the expected call: both arguments, LC_ALL=C,
  // and the rest of the environment inherited.
  if (c.sysctl) {
    root.Script(
        "bin/sysctl",
        "[ \"$#\" = 2 ] && [ \"$1 $2\" = '-n kernel.random.boot_id' ] && [ \"$LC_ALL\" = C ] && "
        "[ \"$NIMBREL_INHERITED\" = yes ] || exit 64\n" +
            *c.sysctl);
  }
  ScopedEnv env("HOST_SYS", root / "sys");
  // A value other than C is set on purpose. The script accepts only LC_ALL=C, so it answers only
  // if the reader overrides the variable for the child; a test run already under C would otherwise
  // pass by inheritance.
  env.Set("LC_ALL", "fr_FR.UTF-8");
  env.Set("NIMBREL_INHERITED", "yes");
  EXPECT_EQ(ReadHostID(PathsIn(root)), c.host_id);
}

// The first row's tool prints WRONG, so consulting it in place of the UUID would show. Braces,
// blanks and case are normalized: "{ D63B50F0-79F3-400C }" becomes "d63b50f0-79f3-400c". Output of
// two words, or from a tool that exits with 1, counts as nothing even though text was printed.
const HostIDCase kHostIDCases[] = {
    {"ProductUuidLowerCased", "4C4C4544-0042-3510-8052-B4C04F4E4D32\n", "echo WRONG",
     "4c4c4544-0042-3510-8052-b4c04f4e4d32"},
    {"ProductUuidFirstLineOnly", "ABC\nDEF\n", std::nullopt, "abc"},
    {"EmptyUuidFallsBackToBootID", "\n", "echo '{ D63B50F0-79F3-400C }'", "d63b50f0-79f3-400c"},
    {"UuidWithoutLineFeedIsNotRead", "ABC", "echo 1234-AB", "1234-ab"},
    {"UnreadableUuid", "<dir>", "echo 1234-ab", "1234-ab"},
    {"NoUuidFile", std::nullopt, "printf '  5678-cd \\n\\n'", "5678-cd"},
    {"OnlyTheOutputCounts", std::nullopt, "echo noise >&2; echo id-1", "id-1"},
    {"TwoWordsGiveNothing", std::nullopt, "echo 'one two'", ""},
    {"FailingToolGivesNothing", std::nullopt, "echo id-2; exit 1", ""},
    {"NoTool", std::nullopt, std::nullopt, ""},
};

INSTANTIATE_TEST_SUITE_P(Sources, HostIDTest, ::testing::ValuesIn(kHostIDCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The three roots are spelled in ways that need tidying: a "..", a trailing slash, a double slash
// and a "./". The second lines in hostname and osrelease check that only the first is used.
TEST(HostInfoTest, ReadsNameKernelAndRootsJoinedByPathRules) {
  TempDir root;
  root.Write("hostname", "node-1\nignored\n");
  Populate(root, "proc/sys/kernel", {{"osrelease", "6.1.0-13-amd64\nsecond\n"}});
  Populate(root, "sys/class/dmi/id", {{"product_uuid", "UUID-1\n"}});
  Populate(root, "etc", {{"alpine-release", "3.19.0\n"}});
  // The folder x is not created, so the system could not walk through it. The path can be opened
  // only once "x/.." has been cancelled out as text.
  ScopedEnv env("HOST_PROC", root / "x/../proc/");
  env.Set("HOST_SYS", root.path() + "//sys");
  env.Set("HOST_ETC", root / "./etc");

  const Host info = ReadHostInfo(PathsIn(root));
  EXPECT_EQ(info.Name, "node-1");
  EXPECT_EQ(info.OS, "linux");
  EXPECT_EQ(info.KernelVersion, "6.1.0-13-amd64");
  EXPECT_EQ(info.HostID, "uuid-1");
  EXPECT_EQ(info.Platform, "alpine");
  EXPECT_EQ(info.PlatformFamily, "alpine");
  EXPECT_EQ(info.PlatformVersion, "3.19.0");
}

// The two files differ on purpose: hostname is accepted without a line feed, osrelease is not.
// With neither a UUID file nor a sysctl script the identifier stays empty, while OS is "linux"
// whatever the sources hold.
TEST(HostInfoTest, MissingOrPartialSourcesLeaveFieldsEmpty) {
  TempDir root;
  root.Write("hostname", "bare-name");                          // no line feed: the whole content
  Populate(root, "proc/sys/kernel", {{"osrelease", "6.1.0"}});  // no line feed: not read
  ScopedEnv env("HOST_PROC", root / "proc");
  env.Set("HOST_SYS", root / "sys");
  env.Set("HOST_ETC", root / "etc");

  Host info = ReadHostInfo(PathsIn(root));
  EXPECT_EQ(info.Name, "bare-name");
  EXPECT_EQ(info.KernelVersion, "");
  EXPECT_EQ(info.HostID, "");
  EXPECT_EQ(info.OS, "linux");
  EXPECT_EQ(info.Platform, "");

  std::filesystem::remove(root / "hostname");
  EXPECT_EQ(ReadHostInfo(PathsIn(root)).Name, "");
}

// Sources that never end, or hold more than any real host would: each
// counts as unreadable (or as a failed tool) and leaves its field empty.
TEST(HostInfoTest, SourcesPastTheLimitAreUnreadable) {
  TempDir root;
  root.Mkdir("proc/sys/kernel");
  root.Mkdir("etc");
  // /dev/zero yields zero bytes without end and without a line feed, so a reader that waits for
  // either would not return. The parent folders are made above because create_symlink does not
  // create them.
  for (const char* link : {"hostname", "proc/sys/kernel/osrelease", "etc/os-release"}) {
    std::filesystem::create_symlink("/dev/zero", root / link);
  }
  // Each line looks like a proper identifier, so a reader that cut the output off and used what it
  // had could report one. With exec, yes replaces the shell, so ending the script's process ends
  // the writer too.
  root.Script("bin/sysctl", "exec /usr/bin/yes 0a7cbe0e-4bd1-4c62-ab36-7e4c0a2e3d05");
  ScopedEnv env("HOST_PROC", root / "proc");
  env.Set("HOST_SYS", root / "sys");
  env.Set("HOST_ETC", root / "etc");

  const auto start = std::chrono::steady_clock::now();
  const Host info = ReadHostInfo(PathsIn(root));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(info.Name, "");
  EXPECT_EQ(info.KernelVersion, "");
  EXPECT_EQ(info.Platform, "");
  EXPECT_EQ(info.HostID, "");

  // The lsb_release tool, when it never stops writing.
  std::filesystem::remove(root / "etc/os-release");
  // A debian_version file is one of the cases in which the tool is consulted, and it also provides
  // the values to fall back on. Getting "debian" and not "ubuntu" shows that the endless output
  // was discarded.
  root.Write("etc/debian_version", "12.4\n");
  root.Script("bin/lsb_release", "exec /usr/bin/yes 'Distributor ID:Ubuntu'");
  const Host platform = ReadPlatform(PathsIn(root));
  EXPECT_EQ(platform.Platform, "debian");
  EXPECT_EQ(platform.PlatformVersion, "12.4");
}

// Checks both sides of the limit. The head is 23 bytes, so padding of the limit minus 23 fills the
// file exactly, and one byte more makes it unreadable as a whole, although the ID line still
// stands at its start. The padding is a last line without a line feed and so adds no value of its
// own. The limit must be at least 23, as the subtraction is unsigned.
TEST(HostInfoTest, FileUpToTheLimitIsRead) {
  TempDir root;
  const std::string head = "ID=alpine\nVERSION=3.19\n";
  Populate(root, "etc",
           {{"os-release", head + std::string(commons::kHostReadLimit - head.size(), '#')}});
  ScopedEnv env("HOST_ETC", root / "etc");
  EXPECT_EQ(ReadPlatform(PathsIn(root)).Platform, "alpine");
  root.Write("etc/os-release", head + std::string(commons::kHostReadLimit - head.size() + 1, '#'));
  EXPECT_EQ(ReadPlatform(PathsIn(root)).Platform, "");
}

// The fixture has no proc folder, so a kernel version can only come from the machine's own /proc.
// An empty variable thus counts as unset and not as a path relative to the working directory.
TEST(HostInfoTest, EmptyRootVariablesMeanTheRealRoots) {
  TempDir root;
  ScopedEnv env("HOST_PROC", "");
  // The real /proc always has a kernel release ending in a line feed.
  EXPECT_FALSE(ReadHostInfo(PathsIn(root)).KernelVersion.empty());
}

}  // namespace
}  // namespace auth
