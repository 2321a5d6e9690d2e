// Levels, callers, stack traces, outputs, write errors and the aborts.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "shared/logging/capture.h"
#include "shared/logging/internal/stack.h"
#include "shared/logging/logger.h"
#include "temp_dir.h"
#include "test_util.h"

namespace {

using shared::logging::Level;
using shared::logging::LoggingConfig;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
namespace json = boost::json;

// Death tests fork: the child sees the parent's temporary folders.
class LoggerTest : public ::testing::Test {};

// Writes entries through a logger core, directly or through the process-wide Log(), and examines
// the resulting bytes, error reports, captures and exit codes. Tests on format and levels use a
// MemoryLogger, which keeps its output readable after its core has been moved into an Installed
// object that makes it the process-wide logger. Tests on files, pipes and failures call Build with
// real paths and read the results back. Those that end the process run the logging statement in a
// child and check its exit code and error output. The helper here turns the written lines into a
// list of their levels.
std::string LevelsWritten(const logtest::MemoryLogger& ml) {
  std::string out;
  for (const auto& line : ml.lines()) {
    if (!out.empty()) out += ',';
    out += std::string(json::parse(line).at("level").as_string());
  }
  return out;
}

TEST_F(LoggerTest, EntriesBelowTheLevelAreDroppedButCaptured) {
  // The calls below go up to error only, so a logger set to fatal writes nothing.
  const std::vector<std::pair<Level, std::string>> cases = {
      {Level::kDebug, "debug,info,warn,error"},
      {Level::kInfo, "info,warn,error"},
      {Level::kError, "error"},
      {Level::kFatal, ""},
  };
  for (const auto& [level, want] : cases) {
    LoggingConfig config = logtest::ExampleConfig();
    config.Level = level;
    config.EncoderConfig.EncodeLevel = "lowercase";
    config.DisableStacktrace = true;
    logtest::MemoryLogger ml(config);
    // Declared before the capture, so the capture ends first and the logger behind it is still
    // installed at that moment.
    logtest::Installed installed(std::move(ml.core));
    shared::logging::Capture capture;
    auto& log = shared::logging::Log();
    log.Debug("d");
    log.Info("i");
    log.Warn("w");
    log.Error("e");
    EXPECT_EQ(LevelsWritten(ml), want);
    // The capture gets all four entries whatever the level of the logger behind it.
    EXPECT_EQ(capture.Entries().size(), 4u);
    EXPECT_TRUE(capture.Has("debug", "d"));
    EXPECT_TRUE(capture.Has("error", "e"));
  }
}

// A capture sits in front of the installed logger only while it lives.
TEST_F(LoggerTest, EndedCapturePutsTheLoggerBack) {
  LoggingConfig config = logtest::ExampleConfig();
  config.EncoderConfig.EncodeLevel = "lowercase";
  config.DisableStacktrace = true;
  logtest::MemoryLogger ml(config);
  logtest::Installed installed(std::move(ml.core));
  {
    shared::logging::Capture capture;
    shared::logging::Log().Error("during");
    EXPECT_TRUE(capture.Has("error", "during"));
  }
  shared::logging::Log().Error("after");
  // One line from during the capture and one from after it: a capture passes entries on instead of
  // holding them back.
  EXPECT_EQ(ml.lines().size(), 2u);
  EXPECT_EQ(LevelsWritten(ml), "error,error");
}

// Must not be inlined: the stack trace tests look for this function as a frame of its own.
[[gnu::noinline]] void LogErrorFromHere(shared::logging::Core& core) {
  core.Write(Level::kError, "boom", std::source_location::current());
}

TEST_F(LoggerTest, StackTracesAtErrorAndAboveInnermostFirst) {
  logtest::MemoryLogger ml(logtest::ExampleConfig());
  ml.core->Write(Level::kInfo, "quiet", std::source_location::current());
  ml.core->Write(Level::kWarn, "quiet", std::source_location::current());
  LogErrorFromHere(*ml.core);
  const auto lines = ml.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_FALSE(json::parse(lines[0]).as_object().contains("stacktrace"));
  EXPECT_FALSE(json::parse(lines[1]).as_object().contains("stacktrace"));
  const std::string stack(json::parse(lines[2]).at("stacktrace").as_string());

  // Frames are name, then tab + path:line; the logger's own are left out.
  const auto frames = logtest::Lines(stack);
  // Two frames of two lines each, the logging function and the test that called it.
  ASSERT_GE(frames.size(), 4u);
  EXPECT_THAT(frames[0], HasSubstr("LogErrorFromHere"));
  EXPECT_THAT(frames[1], MatchesRegex("\t.*core_test\\.cpp:[0-9]+"));
  EXPECT_THAT(frames[2], HasSubstr("StackTracesAtErrorAndAboveInnermostFirst"));
  // Lines come in pairs, a name and then its place, hence the step of two.
  for (size_t i = 0; i < frames.size(); i += 2) {
    EXPECT_FALSE(frames[i].starts_with("shared::logging::")) << frames[i];
    EXPECT_EQ(frames[i + 1][0], '\t') << frames[i + 1];
  }
}

// Inlined as the optimiser inlines the agent's small functions (forced, so
// that every build type does it), logging through the process-wide logger.
[[gnu::always_inline]] inline void LogErrorInlined(std::string_view message) {
  shared::logging::Log().Error(message);
}

// The function that logged comes first even when it has no frame of its
// own, at the line the caller field names; the function it was inlined into
// follows at the line of the call.
TEST_F(LoggerTest, StackTraceStartsWithTheInlinedFunctionThatLogged) {
  logtest::MemoryLogger ml(logtest::ExampleConfig());
  auto* out = ml.out.get();
  logtest::Installed installed(std::move(ml.core));
  // Must stay directly above the call. The 1 added stands for the next line, so anything put
  // between the two makes the last check fail.
  const unsigned call_line = std::source_location::current().line() + 1;
  LogErrorInlined("inlined");
  const json::value entry = json::parse(out->Contents());
  const std::string caller(entry.at("caller").as_string());
  const auto frames = logtest::Lines(std::string(entry.at("stacktrace").as_string()));
  ASSERT_GE(frames.size(), 4u) << entry.at("stacktrace").as_string();
  EXPECT_THAT(frames[0], HasSubstr("LogErrorInlined"));
  // The place of the first frame must be the caller field exactly, after the leading tab.
  EXPECT_EQ(frames[1], "\t" + caller);
  EXPECT_THAT(frames[2], HasSubstr("StackTraceStartsWithTheInlinedFunctionThatLogged"));
  EXPECT_THAT(frames[3], ::testing::EndsWith("core_test.cpp:" + std::to_string(call_line)));
}

// A second function that logs, so a trace can ask for a place that has not been named before.
[[gnu::noinline]] void LogErrorFromThere(shared::logging::Core& core) {
  core.Write(Level::kError, "bang", std::source_location::current());
}

// Both at calls throw when the stack trace or its first line is absent, so a missing trace cannot
// pass as an empty name.
std::string FirstFrame(const std::string& line) {
  return logtest::Lines(std::string(json::parse(line).at("stacktrace").as_string())).at(0);
}

TEST_F(LoggerTest, OneNamerServesTheStackTracesThatFollow) {
  logtest::MemoryLogger ml(logtest::ExampleConfig());
  LogErrorFromHere(*ml.core);
  // The process id of the helper that names frames. It is compared again later to tell whether the
  // same helper is still in use.
  const pid_t namer = shared::logging::internal::StackNamer();
  ASSERT_GT(namer, 0);
  // Another place, from a thread that then ends: the same copy names it and
  // stays for the entries after.
  std::thread([&] { LogErrorFromThere(*ml.core); }).join();
  LogErrorFromHere(*ml.core);
  EXPECT_EQ(shared::logging::internal::StackNamer(), namer);
  // A namer that is gone is replaced at the next entry.
  ::kill(namer, SIGKILL);
  // This entry must still get a named trace, although the helper was killed just before it.
  LogErrorFromThere(*ml.core);
  const auto lines = ml.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(FirstFrame(lines[0]), HasSubstr("LogErrorFromHere"));
  EXPECT_THAT(FirstFrame(lines[1]), HasSubstr("LogErrorFromThere"));
  EXPECT_THAT(FirstFrame(lines[2]), HasSubstr("LogErrorFromHere"));
  EXPECT_THAT(FirstFrame(lines[3]), HasSubstr("LogErrorFromThere"));
  // Checked apart from the next line, because a value that only differs from the old id could also
  // mean that no helper is running.
  EXPECT_GT(shared::logging::internal::StackNamer(), 0);
  EXPECT_NE(shared::logging::internal::StackNamer(), namer);
}

long RssAnonKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The label "RssAnon:" is 8 characters long. stol skips the blanks after it and stops before
    // the unit.
    if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
  }
  // A value that no real reading has, so the caller's check for more than 0 stops the test where
  // the line is missing.
  return -1;
}

// Naming frames reads the symbol and line tables (tens of MiB for this test
// binary); none of that may stay with the process that logs.
TEST_F(LoggerTest, StackTracesLeaveTheSymbolTablesOutsideTheProcess) {
  logtest::MemoryLogger ml(logtest::ExampleConfig());
  const long before = RssAnonKiB();
  ASSERT_GT(before, 0);
  for (int i = 0; i < 3; ++i) LogErrorFromHere(*ml.core);
  const auto lines = ml.lines();
  ASSERT_EQ(lines.size(), 3u);
  // Checks that the last trace was really named; without names the small memory growth below would
  // prove nothing.
  EXPECT_THAT(std::string(json::parse(lines[2]).at("stacktrace").as_string()),
              HasSubstr("LogErrorFromHere"));
  // The readings are in KiB, so the limit is 4 MiB, well below the size of the tables.
  EXPECT_LT(RssAnonKiB() - before, 4 * 1024);
}

TEST_F(LoggerTest, ConsoleStackTraceFollowsOnItsOwnLines) {
  LoggingConfig config = logtest::ExampleConfig();
  config.Encoding = "console";
  // Clearing the time and caller keys removes their columns, so the first line is just the level
  // and the message.
  config.EncoderConfig.TimeKey.clear();
  config.EncoderConfig.CallerKey.clear();
  logtest::MemoryLogger ml(config);
  LogErrorFromHere(*ml.core);
  const std::string text = ml.out->Contents();
  ASSERT_TRUE(text.starts_with("ERROR\tboom\n")) << text;
  const auto lines = logtest::Lines(text);
  EXPECT_THAT(lines[1], HasSubstr("LogErrorFromHere"));
  EXPECT_THAT(lines[2], MatchesRegex("\t.*core_test\\.cpp:[0-9]+"));
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(LoggerTest, StackTraceLevelAndSwitch) {
  struct Case {
    bool development, disable;
    Level level;
    bool want;
  };
  // In development traces start at warn instead of error, the switch turns them off even for
  // errors, and DPanic counts as above error. The DPanic row is not in development, where it would
  // end the process.
  for (const auto& c : std::vector<Case>{{true, false, Level::kWarn, true},
                                         {true, false, Level::kInfo, false},
                                         {false, true, Level::kError, false},
                                         {false, false, Level::kDPanic, true}}) {
    LoggingConfig config = logtest::ExampleConfig();
    config.Development = c.development;
    config.DisableStacktrace = c.disable;
    logtest::MemoryLogger ml(config);
    ml.core->Write(c.level, "m", std::source_location::current());
    EXPECT_EQ(json::parse(ml.out->Contents()).as_object().contains("stacktrace"), c.want)
        << static_cast<int>(c.level);
  }
}

TEST_F(LoggerTest, UnknownCallerIsReportedOnTheErrorOutput) {
  LoggingConfig config = logtest::ExampleConfig();
  {
    logtest::MemoryLogger ml(config);
    // A default source_location names no file or line, which stands for a caller that could not be
    // found.
    ml.core->Write(Level::kInfo, "m", std::source_location{});
    EXPECT_EQ(json::parse(ml.out->Contents()).at("caller"), "undefined");
    // The example time, in UTC.
    EXPECT_EQ(ml.err->Contents(),
              "2017-09-14 01:21:33.1234567 +0000 UTC Logger.check error: failed to get caller\n");
  }
  config.Encoding = "console";
  logtest::MemoryLogger ml(config);
  ml.core->Write(Level::kInfo, "m", std::source_location{});
  // The console form leaves the caller column out, where the JSON form writes "undefined".
  EXPECT_EQ(ml.out->Contents(), "2017-09-14T10:21:33.123+0900\tINFO\tm\n");

  config.DisableCaller = true;
  logtest::MemoryLogger quiet(config);
  quiet.core->Write(Level::kInfo, "m", std::source_location::current());
  EXPECT_EQ(quiet.out->Contents(), "2017-09-14T10:21:33.123+0900\tINFO\tm\n");
  // With callers switched off nothing is looked up, so there is nothing to report either.
  EXPECT_EQ(quiet.err->Contents(), "");
}

TEST_F(LoggerTest, WriteErrorIsReportedAndLoggingGoesOn) {
  testsupport::TempDir dir;
  LoggingConfig config = logtest::ExampleConfig();
  // Writes to /dev/full fail with "no space left on device". It stands first, so the second file
  // shows that a failure does not stop the outputs after it.
  config.OutputPaths = {"/dev/full", dir / "ok.log"};
  config.ErrorOutputPaths = {dir / "errors.log"};
  auto core = shared::logging::Build(config);
  ASSERT_TRUE(core) << core.error().message();
  (*core)->Write(Level::kInfo, "first", std::source_location::current());
  (*core)->Write(Level::kInfo, "second", std::source_location::current());

  // The other output still gets every entry.
  EXPECT_EQ(logtest::Lines(logtest::ReadFile(dir / "ok.log")).size(), 2u);
  const auto reports = logtest::Lines(logtest::ReadFile(dir / "errors.log"));
  // Each of the two entries failed once, and each failure is reported.
  ASSERT_EQ(reports.size(), 2u);
  // The fraction is optional and must end in a digit from 1 to 9, because trailing zeros are cut
  // off.
  EXPECT_THAT(
      reports[0],
      MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*[1-9])? "
                   "[-+][0-9]{4} [^ ]+ write error: write /dev/full: no space left on device"));
}

TEST_F(LoggerTest, FullPipeDropsEntriesWithACountAndHoldsNobody) {
  testsupport::TempDir dir;
  const std::string fifo = dir / "out.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader that never reads, and a pipe of one page filled up.
  const int reader = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // The call returns the size really set, which may be larger than asked; the test needs exactly
  // one page.
  ASSERT_EQ(::fcntl(reader, F_SETPIPE_SZ, 4096), 4096);
  const std::string filler(512, 'f');
  // Eight writes of 512 bytes fill the 4096. The next one returns an error instead of waiting,
  // because the descriptor does not block, and ends the loop.
  while (::write(reader, filler.data(), filler.size()) > 0) {
  }
  LoggingConfig config = logtest::ExampleConfig();
  config.OutputPaths = {fifo};
  config.ErrorOutputPaths = {dir / "errors.log"};
  auto core = shared::logging::Build(config);
  ASSERT_TRUE(core) << core.error().message();

  const auto start = std::chrono::steady_clock::now();
  (*core)->Write(Level::kInfo, "first", std::source_location::current());
  const auto first = std::chrono::steady_clock::now();
  (*core)->Write(Level::kInfo, "second", std::source_location::current());
  const auto second = std::chrono::steady_clock::now();
  // The first entry may wait a limited time for room. The second must not wait like that again, so
  // a reader that hangs cannot slow down every entry.
  EXPECT_LT(first - start, std::chrono::seconds(3));
  EXPECT_LT(second - first, std::chrono::milliseconds(100));
  const auto reports = logtest::Lines(logtest::ReadFile(dir / "errors.log"));
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_THAT(reports[0],
              HasSubstr(" write error: write " + fifo + ": output full, 1 entry dropped"));
  // The count runs on over the entries lost so far, it does not start again with each report.
  EXPECT_THAT(reports[1],
              HasSubstr(" write error: write " + fifo + ": output full, 2 entries dropped"));

  // Drained, the pipe gets the next entry whole.
  char buf[4096];
  // Ends when the pipe is empty, since a read that does not block then returns -1. The end of file
  // is never seen, because this descriptor also holds the writing side open.
  while (::read(reader, buf, sizeof buf) > 0) {
  }
  (*core)->Write(Level::kInfo, "third", std::source_location::current());
  // One read must bring the complete entry, so no part of the dropped ones may stand in the pipe.
  const ssize_t n = ::read(reader, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_THAT(std::string(buf, static_cast<size_t>(n)), HasSubstr("\"msg\":\"third\""));
  ::close(reader);
}

TEST_F(LoggerTest, LocalReportTimeCarriesTheZone) {
  const char* old = std::getenv("TZ");
  // Copied at once, because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  // The seconds are 01:21:33 in UTC, nine hours behind Tokyo. The 120000000 nanoseconds print as
  // .12, without trailing zeros.
  EXPECT_EQ(shared::logging::FormatReportTime(1505352093, 120000000, false),
            "2017-09-14 10:21:33.12 +0900 JST");
  // An unset TZ means something else than an empty one, so the two cases are restored differently.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // Makes the C library take up the restored zone, for the tests that run after this one.
  tzset();
}

TEST_F(LoggerTest, HighLevelsSyncTheirOutputs) {
  logtest::MemoryLogger ml(logtest::ExampleConfig());
  ml.core->Write(Level::kError, "e", std::source_location::current());
  // An error is written without a sync; DPanic below syncs although it does not end the process
  // here.
  EXPECT_EQ(ml.out->syncs(), 0);
  ml.core->Write(Level::kDPanic, "dp",
                 std::source_location::current());  // not development: goes on
  EXPECT_EQ(ml.out->syncs(), 1);
  EXPECT_EQ(ml.lines().size(), 2u);
}

TEST_F(LoggerTest, FilesAreAppendedAndCreatedWithTheMask) {
  testsupport::TempDir dir;
  logtest::WriteFile(dir / "old.log", "kept\n");
  // The mask belongs to the whole process. It is put back right after Build, before an assertion
  // can leave the test.
  const mode_t old_mask = ::umask(027);
  LoggingConfig config = logtest::ExampleConfig();
  config.OutputPaths = {dir / "new.log", dir / "old.log"};
  auto core = shared::logging::Build(config);
  ::umask(old_mask);
  ASSERT_TRUE(core) << core.error().message();
  (*core)->Write(Level::kInfo, "m", std::source_location::current());
  (*core)->Sync();

  struct stat st {};
  ASSERT_EQ(::stat((dir / "new.log").c_str(), &st), 0);
  // New files are asked for with 0666; the mask 027 takes away group write and all rights of
  // others, which leaves 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  const auto old_lines = logtest::Lines(logtest::ReadFile(dir / "old.log"));
  ASSERT_EQ(old_lines.size(), 2u);
  EXPECT_EQ(old_lines[0], "kept");
  // Without the five characters of "kept" and its line end the old file equals the new one, so
  // both outputs got the same bytes.
  EXPECT_EQ(logtest::ReadFile(dir / "new.log"), logtest::ReadFile(dir / "old.log").substr(5));
}

// The iteration holds a descriptor of its own and counts it. That happens on every call, so two
// counts can still be compared.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(LoggerTest, BuildFailures) {
  testsupport::TempDir dir;
  const std::string missing = dir / "no/such";
  struct Case {
    std::string encoding;
    std::vector<std::string> outputs, errors;
    std::string want;
  };
  // All outputs are tried before Build gives up: the message joins both missing paths, in the
  // order they were listed.
  const std::vector<Case> cases = {
      {"", {}, {}, "no encoder name specified"},
      {"JSON", {}, {}, "no encoder registered for name \"JSON\""},
      // The encoding is checked before any output is opened.
      {"xml", {missing + "/a.log"}, {}, "no encoder registered for name \"xml\""},
      {"json",
       {dir / "fine.log", missing + "/a.log", "stdout", missing + "/b.log"},
       {},
       "open " + missing + "/a.log: no such file or directory; open " + missing +
           "/b.log: no such file or directory"},
      {"console",
       {dir / "fine.log"},
       {missing + "/e.log"},
       "open " + missing + "/e.log: no such file or directory"},
  };
  for (const auto& c : cases) {
    LoggingConfig config;
    config.Encoding = c.encoding;
    config.OutputPaths = c.outputs;
    config.ErrorOutputPaths = c.errors;
    // Taken before Build, so that fine.log, which opens without trouble, is noticed if it stays
    // open after the failure.
    const size_t before = OpenDescriptors();
    auto core = shared::logging::Build(config);
    ASSERT_FALSE(core) << c.want;
    EXPECT_EQ(core.error().message(), c.want);
    EXPECT_EQ(OpenDescriptors(), before) << "opened outputs must be closed again";
  }
}

TEST_F(LoggerTest, NoOutputsDiscardsEntries) {
  LoggingConfig config = logtest::ExampleConfig();
  auto core = shared::logging::Build(config);
  ASSERT_TRUE(core);
  logtest::Installed installed(std::move(*core));
  // With no path configured there is nothing to read back; the test is that logging and syncing
  // work and return.
  shared::logging::Log().Error("nowhere");
  shared::logging::Log().Sync();
}

// Aborts run in a child process.
TEST_F(LoggerTest, PanicAbortsEvenWhenFilteredOut) {
  testsupport::TempDir dir;
  // Fatal stands above panic and filters the entry out; debug lets it through. The process must
  // end in both cases.
  for (const Level level : {Level::kFatal, Level::kDebug}) {
    LoggingConfig config = logtest::ExampleConfig();
    config.Level = level;
    config.OutputPaths = {dir / "panic.log"};
    auto core = shared::logging::Build(config);
    ASSERT_TRUE(core);
    // The statement runs in a forked copy, so moving the core there leaves the one in this process
    // alone. What the child writes to the file can be read here.
    EXPECT_EXIT(
        {
          logtest::Installed installed(std::move(*core));
          shared::logging::Log().Panic("Probe: config path[x] is not valid");
        },
        ::testing::ExitedWithCode(2), "^Probe: config path\\[x\\] is not valid\n$");
  }
  // Filtered out at "fatal", written at "debug".
  const auto lines = logtest::Lines(logtest::ReadFile(dir / "panic.log"));
  // Both rounds use the same file, so a single line means that the filtered one wrote nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0]).at("level"), "PANIC");
  EXPECT_TRUE(json::parse(lines[0]).as_object().contains("stacktrace"));
}

TEST_F(LoggerTest, PanicWithoutALoggerStillAborts) {
  // With no logger installed the message must still reach the error output and the exit code must
  // be the same 2.
  EXPECT_EXIT(
      {
        logtest::Installed installed(nullptr);
        shared::logging::Log().Panic("early");
      },
      ::testing::ExitedWithCode(2), "^early\n$");
}

TEST_F(LoggerTest, DPanicAbortsInDevelopmentAndFatalExitsOne) {
  LoggingConfig config = logtest::ExampleConfig();
  config.Development = true;
  config.Level = Level::kFatal;  // even filtered out
  // The child exits with 0 if DPanic returns, so going on shows as a wrong exit code.
  EXPECT_EXIT(
      {
        logtest::MemoryLogger ml(config);
        logtest::Installed installed(std::move(ml.core));
        shared::logging::Log().DPanic("dev only");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(2), "dev only");
  config.Development = false;
  // DPanic must return here for Fatal to be reached, and only Fatal gives exit code 1. The entries
  // go to memory, so the error output stays empty.
  EXPECT_EXIT(
      {
        logtest::MemoryLogger ml(config);
        logtest::Installed installed(std::move(ml.core));
        shared::logging::Log().DPanic("harmless");
        shared::logging::Log().Fatal("fatal");
      },
      ::testing::ExitedWithCode(1), "^$");
}

// Eight threads write to one file; every line must arrive whole.
TEST_F(LoggerTest, ConcurrentEntriesNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 100000;
  testsupport::TempDir dir;
  LoggingConfig config = logtest::ExampleConfig();
  config.OutputPaths = {dir / "all.log"};
  auto core = shared::logging::Build(config);
  ASSERT_TRUE(core);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index t is captured by value; by reference each thread would see the loop variable
    // change under it.
    threads.emplace_back([&, t] {
      const std::string prefix = "thread " + std::to_string(t) + " entry ";
      for (int i = 0; i < kPerThread; ++i) {
        (*core)->Write(Level::kInfo, prefix + std::to_string(i), std::source_location::current());
      }
    });
  }
  // All writers must be done before the file is read, or the count would fall short.
  for (auto& th : threads) th.join();

  const std::string text = logtest::ReadFile(dir / "all.log");
  // Holds the number expected next from each thread. A lost, repeated or misplaced entry breaks
  // the sequence at once.
  std::vector<int> next(kThreads, 0);
  size_t count = 0;
  for (const auto& line : logtest::Lines(text)) {
    // Parsing with an error code instead of an exception lets the assertion print the damaged
    // line.
    boost::system::error_code ec;
    const json::value v = json::parse(line, ec);
    ASSERT_FALSE(ec) << line;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(v.at("msg").as_string().c_str(), "thread %d entry %d", &t, &i), 2);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // One thread's entries keep their order.
    ASSERT_EQ(i, next[t]);
    ++next[t];
    ++count;
  }
  // The sequence check cannot see entries missing at a thread's end; the total of 800000 can.
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
