// The process runner: collected streams and their limits, the deadline that
// kills the whole group, the child's clean start, and how LookPath finds a
// program.
#include "commons/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>

#include "commons/context.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace commons {
namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;
using testsupport::TempDir;

struct RunCase {
  const char* label;
  std::string script;  // the body of a shell script run as the program
  ErrorStream errors = ErrorStream::kSeparate;
  std::size_t output_limit = kNoOutputLimit;
  bool stop_at_limit = false;
  std::optional<std::chrono::milliseconds> time_limit;
  bool until_streams_close = false;
  // What the run gives: the deadline error, or these.
  bool deadline = false;
  std::string output;
  std::string errors_text;
  int exit_status = 0;
  int signal = 0;
  bool output_truncated = false;
  bool errors_truncated = false;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.label; }

class RunProcessTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunProcessTest, Collects) {
  const RunCase& c = GetParam();
  TempDir dir;
  const auto start = std::chrono::steady_clock::now();
  const auto run = RunProcess({.path = dir.Script("tool", c.script),
                               .errors = c.errors,
                               .output_limit = c.output_limit,
                               .stop_at_limit = c.stop_at_limit,
                               .time_limit = c.time_limit,
                               .until_streams_close = c.until_streams_close});
  // Every case ends long before anything it starts would on its own.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  if (c.deadline) {
    ASSERT_FALSE(run.has_value());
    EXPECT_TRUE(run.error().Is(ErrDeadlineExceeded())) << run.error().message();
    return;
  }
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(run->output, c.output);
  EXPECT_EQ(run->errors, c.errors_text);
  EXPECT_EQ(run->exit_status, c.exit_status);
  EXPECT_EQ(run->signal, c.signal);
  EXPECT_EQ(run->output_truncated, c.output_truncated);
  EXPECT_EQ(run->errors_truncated, c.errors_truncated);
  EXPECT_EQ(run->Succeeded(), c.exit_status == 0 && c.signal == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunProcessTest,
    ::testing::Values(
        RunCase{.label = "BothStreamsSeparately",
                .script = "echo out; echo err >&2; echo more",
                .output = "out\nmore\n",
                .errors_text = "err\n"},
        RunCase{.label = "MergedInTheOrderWritten",
                .script = "echo a; echo b >&2; echo c; echo d >&2",
                .errors = ErrorStream::kMerged,
                .output = "a\nb\nc\nd\n"},
        RunCase{.label = "ErrorsDiscarded",
                .script = "echo a; echo b >&2; echo c",
                .errors = ErrorStream::kDiscarded,
                .output = "a\nc\n"},
        RunCase{.label = "BytesUnchanged",
                .script = "printf '\\377\\000\\200x'",
                .output = std::string("\xff\0\x80x", 4)},
        RunCase{.label = "StandardInputIsEmpty", .script = "/bin/cat; echo end", .output = "end\n"},
        RunCase{.label = "ExitStatus",
                .script = "echo partial; exit 3",
                .output = "partial\n",
                .exit_status = 3},
        RunCase{.label = "Signal", .script = "echo x; kill -9 $$", .output = "x\n", .signal = 9},
        RunCase{.label = "LimitReachedOnEachStream",
                .script = "printf 0123456789; printf abcdefghij >&2",
                .output_limit = 4,
                .output = "0123",
                .errors_text = "abcd",
                .output_truncated = true,
                .errors_truncated = true},
        RunCase{.label = "LimitReachedExactlyIsNotTruncation",
                .script = "printf 0123456789",
                .output_limit = 10,
                .output = "0123456789"},
        RunCase{.label = "LimitOnTheMergedStream",
                .script = "printf 012; printf 345 >&2; printf 678",
                .errors = ErrorStream::kMerged,
                .output_limit = 5,
                .output = "01234",
                .output_truncated = true},
        // The excess is read and dropped, so the program is not stuck on a
        // full pipe and its status still arrives.
        RunCase{.label = "OutputPastTheLimitDoesNotBlockTheProgram",
                .script = "/usr/bin/head -c 5000000 /dev/zero; echo done >&2; exit 4",
                .output_limit = 1000,
                .output = std::string(1000, '\0'),
                .errors_text = "done\n",
                .exit_status = 4,
                .output_truncated = true},
        // Stopping at the limit ends a program that never stops writing,
        // and whatever it started in the background with it.
        RunCase{.label = "EndlessOutputStopsAtTheLimit",
                .script = "/usr/bin/yes & /bin/sleep 30",
                .output_limit = 1000,
                .stop_at_limit = true,
                .until_streams_close = true,
                .output =
                    [] {
                      std::string lines;
                      for (int i = 0; i < 500; ++i) lines += "y\n";
                      return lines;
                    }(),
                .signal = 9,
                .output_truncated = true},
        RunCase{.label = "StoppingAtTheLimitLeavesShortOutputAlone",
                .script = "printf 0123456789",
                .output_limit = 10,
                .stop_at_limit = true,
                .output = "0123456789"},
        RunCase{.label = "EndlessOutputStillEndsAtTheDeadline",
                .script = "exec /usr/bin/yes",
                .output_limit = 1024,
                .time_limit = 300ms,
                .deadline = true},
        RunCase{.label = "ClosingTheStreamsDoesNotEscapeTheDeadline",
                .script = "exec >&- 2>&-; /bin/sleep 30",
                .time_limit = 300ms,
                .deadline = true},
        RunCase{.label = "EndsWithinTheTimeLimit",
                .script = "echo done",
                .time_limit = 5s,
                .output = "done\n"},
        // Something left running in the background keeps the streams open:
        // by default the run ends with the program, ...
        RunCase{.label = "EndsWithTheProgram",
                .script = "(/bin/sleep 2; echo late) & echo early",
                .output = "early\n"},
        // ... or it waits for every writer to close them ...
        RunCase{.label = "UntilTheStreamsClose",
                .script = "(/bin/sleep 0.2; echo late) & echo early",
                .until_streams_close = true,
                .output = "early\nlate\n"},
        // ... within the time limit.
        RunCase{.label = "UntilTheStreamsCloseWithinTheTimeLimit",
                .script = "/bin/sleep 30 & echo early",
                .time_limit = 300ms,
                .until_streams_close = true,
                .deadline = true}),
    [](const auto& info) { return std::string(info.param.label); });

// The state letter of process `pid` in /proc, or nothing once it is gone.
std::optional<char> ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  return text[close + 2];
}

TEST(RunProcess, DeadlineKillsTheWholeProcessGroup) {
  TempDir dir;
  const std::string pid_file = dir / "grandchild";
  // The grandchild would outlive its parent and hold the streams open.
  const auto run =
      RunProcess({.path = dir.Script("tool", "/bin/sleep 30 & echo $! > " + pid_file + "; wait"),
                  .time_limit = 300ms});
  ASSERT_FALSE(run.has_value());
  EXPECT_TRUE(run.error().Is(ErrDeadlineExceeded()));

  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  ASSERT_TRUE(in >> grandchild);
  // Killed with its group; whoever adopted it may take a moment to reap it.
  std::optional<char> state = ProcessState(grandchild);
  for (int i = 0; i < 200 && state && *state != 'Z'; ++i) {
    std::this_thread::sleep_for(10ms);
    state = ProcessState(grandchild);
  }
  EXPECT_TRUE(!state || *state == 'Z') << "grandchild " << grandchild << " still runs";
}

TEST(RunProcess, ArgumentsAreWordsWithoutAShell) {
  TempDir dir;
  const std::string tool =
      dir.Script("tool", "printf '%s:' \"$0\"; for a in \"$@\"; do printf '[%s]' \"$a\"; done");
  const auto run = RunProcess({.path = tool, .args = {"a b", "$HOME;echo no", "`id`", ""}});
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(run->output, tool + ":[a b][$HOME;echo no][`id`][]");
  // argv[0] is the name when one is given (a script sees its file as $0,
  // so look at what the kernel was told).
  const auto named =
      RunProcess({.path = "/bin/sh", .name = "shown", .args = {"-c", "printf %s \"$0\""}});
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->output, "shown");
}

TEST(RunProcess, EnvironmentOverridesReplaceOrAdd) {
  ScopedEnv env;
  env.Set("LC_ALL", "de_DE.UTF-8");
  env.Set("NIMBREL_KEPT", "kept");
  env.Set("NIMBREL_ADDED", std::nullopt);
  TempDir dir;
  const auto run = RunProcess(
      {.path = dir.Script("tool",
                          "printf '%s|%s|%s|' \"$LC_ALL\" \"$NIMBREL_KEPT\" \"$NIMBREL_ADDED\"; "
                          "env | grep -c '^LC_ALL='"),
       .env = {{"LC_ALL", "C"}, {"NIMBREL_ADDED", "new"}}});
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(run->output, "C|kept|new|1\n");
  EXPECT_STREQ(::getenv("LC_ALL"), "de_DE.UTF-8");  // this process is untouched
}

TEST(RunProcess, ChildSeesOnlyTheStandardStreamsAndNoBlockedSignals) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaked, 3);
  const auto fds = RunProcess({.path = "/bin/ls", .args = {"/proc/self/fd"}});
  ::close(leaked);
  ASSERT_TRUE(fds.has_value());
  EXPECT_EQ(fds->output, "0\n1\n2\n3\n");  // 3 is the folder ls reads

  // The agent blocks its termination signals; its programs must not inherit that.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  const auto killed = RunProcess({.path = "/bin/sh", .args = {"-c", "kill -TERM $$; sleep 5"}});
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->signal, SIGTERM);
}

TEST(RunProcess, FailureToStartCarriesTheSystemsReason) {
  TempDir dir;
  const struct {
    std::string path;
    const char* reason;
  } cases[] = {
      {dir / "missing", "No such file or directory"},
      {dir.Write("plain", "not executable"), "Permission denied"},
      {dir.Write("broken", "#!/nonexistent/interpreter\n", 0755), "No such file or directory"},
      {dir.Mkdir("folder"), "Permission denied"},
  };
  for (const auto& c : cases) {
    const auto run = RunProcess({.path = c.path});
    ASSERT_FALSE(run.has_value()) << c.path;
    EXPECT_TRUE(run.error().Is(ErrCannotStart())) << c.path;
    EXPECT_EQ(run.error().message(), c.reason) << c.path;
  }
}

// Opens `fifo` for writing, waiting up to `patience` for a reader to open
// it; -1 when none came.
int OpenWriterOf(const std::string& fifo, std::chrono::milliseconds patience) {
  const auto end = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < end) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fd;
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

TEST(StartProcess, ReturnsWhileTheProgramRunsAndFinishCollectsOnAnotherThread) {
  TempDir dir;
  const std::string fifo = dir / "in";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The program ends only after this test has written to it, which it can
  // do only once StartProcess has returned. A start that waited for the end
  // would run out its time limit instead.
  auto started = StartProcess({.path = "/bin/sh",
                               .args = {"-c", "cat \"$0\"; echo done >&2", fifo},
                               .errors = ErrorStream::kMerged,
                               .time_limit = 5s});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  const int writer = OpenWriterOf(fifo, 4s);
  ASSERT_GE(writer, 0) << "the program never opened its input";
  ASSERT_EQ(::write(writer, "hello\n", 6), 6);
  ::close(writer);

  Result<ProcessResult> run = Fail("not collected");
  std::thread([&] { run = started->Finish(); }).join();
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(run->output, "hello\ndone\n");
  EXPECT_TRUE(run->Succeeded());
}

TEST(StartProcess, TimeLimitCountsFromTheStart) {
  auto started = StartProcess({.path = "/bin/sleep", .args = {"30"}, .time_limit = 200ms});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  std::this_thread::sleep_for(400ms);
  const auto before = std::chrono::steady_clock::now();
  const auto run = started->Finish();
  ASSERT_FALSE(run.has_value());
  EXPECT_TRUE(run.error().Is(ErrDeadlineExceeded()));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

TEST(StartProcess, OneNeverCollectedIsKilledAndReaped) {
  pid_t pid = 0;
  auto started = StartProcess({.path = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  pid = started->pid();
  ASSERT_TRUE(ProcessState(pid).has_value());
  const auto before = std::chrono::steady_clock::now();
  started = Fail("dropped");
  // Killed, not waited for; and reaped: the pid is no child of ours now.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A fixture of candidates: an unexecutable file, a folder, a FIFO with
// execute bits, and executable files in two folders.
class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("a/tool", "");
    dir_.Mkdir("b/tool");
    dir_.Mkdir("f");
    ASSERT_EQ(::mkfifo((dir_ / "f/tool").c_str(), 0755), 0);
    dir_.Write("c/tool", "", 0755);
    dir_.Write("d/tool", "", 0755);
  }
  std::string Dirs(std::initializer_list<const char*> names) const {
    std::string path;
    for (const char* n : names) path += (path.empty() ? "" : ":") + (n[0] ? dir_ / n : "");
    return path;
  }
  TempDir dir_;
};

TEST_F(LookPathTest, FirstExecutableRegularFileAlongThePath) {
  EXPECT_EQ(LookPath("tool", Dirs({"a", "b", "f", "c", "d"})), dir_ / "c/tool");
  EXPECT_EQ(LookPath("tool", Dirs({"d", "c"})), dir_ / "d/tool");
  EXPECT_EQ(LookPath("tool", Dirs({"a", "b", "f"})), std::nullopt);
  EXPECT_EQ(LookPath("other", Dirs({"c", "d"})), std::nullopt);
  EXPECT_EQ(LookPath("", Dirs({"c"})), std::nullopt);
  EXPECT_EQ(LookPath("tool", ""), std::nullopt);  // the working directory holds none
}

TEST_F(LookPathTest, NameWithASlashIsTakenAsItIs) {
  EXPECT_EQ(LookPath(dir_ / "c/tool", ""), dir_ / "c/tool");
  // Starting it reports what is wrong with it.
  EXPECT_EQ(LookPath(dir_ / "a/missing", Dirs({"c"})), dir_ / "a/missing");
  EXPECT_EQ(LookPath("c/tool", Dirs({"d"})), "c/tool");
}

TEST_F(LookPathTest, EmptyEntryIsTheWorkingDirectory) {
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir_ / "c");
  const auto leading = LookPath("tool", ":" + Dirs({"d"}));
  const auto inner = LookPath("tool", Dirs({"a", "", "d"}));
  const auto trailing = LookPath("tool", Dirs({"a"}) + ":");
  std::filesystem::current_path(old);
  EXPECT_EQ(leading, "./tool");
  EXPECT_EQ(inner, "./tool");
  EXPECT_EQ(trailing, "./tool");
}

TEST(SearchPath, PathOrTheSystemDirectories) {
  ScopedEnv env("PATH", "/one:/two");
  EXPECT_EQ(SearchPath(), "/one:/two");
  env.Set("PATH", "");
  EXPECT_EQ(SearchPath(), "");
  env.Set("PATH", std::nullopt);
  EXPECT_EQ(SearchPath(), "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
}

}  // namespace
}  // namespace commons
