// The set-up as a real process: logging.json in the working directory and in
// config/, the environment, and a failed start ending with status 2.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <functional>

#include "temp_dir.h"
#include "test_util.h"

namespace {

using ::testing::EndsWith;
namespace json = boost::json;

// Runs the program SETUP_CHILD in temporary directories and checks its exit status, its two output
// streams and its log file. A separate process is needed because the logger is process-wide and
// several cases end the process. RunChild sends the streams to files and passes a chosen
// environment; RunChildOnPipes uses pipes, whose device and inode must be known before the child
// starts so that JOURNAL_STREAM can name them. Both return a ChildRun, which the tests compare
// whole or reduce to its messages with Messages.
struct ChildRun {
  // Stays -1 for a child that did not exit by itself, for instance one killed by a signal.
  int status = -1;
  std::string out, err;
};

// Runs the child program in `dir` with exactly the environment `env`.
ChildRun RunChild(const testsupport::TempDir& dir, std::vector<std::string> env,
                  const char* arg = nullptr) {
  // Both files lie in the child's own working directory and are truncated at the start of a run,
  // so a second run in the same directory does not see the first one's output.
  const std::string out_path = dir / ".stdout", err_path = dir / ".stderr";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // 120 means the directory could not be entered and 121 that the program could not be started.
    // No test expects either, so a broken set-up cannot pass for a logger failure, which is 2.
    // _exit skips the exit handlers and stdio buffers that fork copied from the test process.
    if (::chdir(dir.path().c_str()) != 0) ::_exit(120);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The pointers refer into `env`, which is this function's own copy and outlives the execve
    // call. The list must end with a null pointer.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Without an argument, the null `arg` ends the list early and the child sees argc 1.
    char* argv[] = {const_cast<char*>(SETUP_CHILD), const_cast<char*>(arg), nullptr};
    ::execve(SETUP_CHILD, argv, envp.data());
    ::_exit(121);
  }
  ChildRun run;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit with status 2 and a death by signal stay distinct: the second gives -1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = logtest::ReadFile(out_path);
  run.err = logtest::ReadFile(err_path);
  return run;
}

// Joins the "msg" values of JSON lines with commas, so that two entries give "child: debug,child:
// info". A line that is not JSON, or has no "msg", throws and fails the test.
std::string Messages(const std::string& text) {
  std::string out;
  for (const auto& line : logtest::Lines(text)) {
    if (!out.empty()) out += ',';
    out += std::string(json::parse(line).at("msg").as_string());
  }
  return out;
}

// Names just two keys, so an entry holds a level and a message and can be compared byte for byte.
// The relative probe.log lands in the child's working directory.
constexpr const char* kDocument = R"({
  "level": "debug",
  "encoding": "json",
  "encoderConfig": {"messageKey": "msg", "levelKey": "level", "levelEncoder": "capital"},
  "outputPaths": ["stdout", "probe.log"],
  "errorOutputPaths": ["stderr"]
})";

TEST(Setup, FailuresEndTheStartWithStatusTwo) {
  struct Case {
    std::string document;  // empty: no logging.json
    std::vector<std::string> env;
    std::string want_err;
  };
  // The third case has two paths that cannot be opened around one that can: both errors are
  // reported, joined by "; ". The fifth has no document, so its settings come from the environment
  // alone. The last is cut off in the middle of the JSON, and only the closing newline of its
  // message is fixed here.
  const std::vector<Case> cases = {
      {"", {}, "no encoder name specified\n"},
      {R"({"encoding": "xml"})", {}, "no encoder registered for name \"xml\"\n"},
      {R"({"encoding": "json", "outputPaths": ["no/a.log", "stdout", "no/b.log"]})",
       {},
       "open no/a.log: no such file or directory; open no/b.log: no such file or directory\n"},
      {R"({"encoding": "json", "level": "verbose"})", {}, "unrecognized level: \"verbose\"\n"},
      {"", {"_ENCODING=console", "_LEVEL=loud"}, "unrecognized level: \"loud\"\n"},
      {"{\"encoding\": ", {}, "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    testsupport::TempDir dir;
    if (!c.document.empty()) logtest::WriteFile(dir / "logging.json", c.document);
    const ChildRun run = RunChild(dir, c.env);
    EXPECT_EQ(run.status, 2);
    // The loader may say where a value came from; the error's own text ends
    // the message.
    EXPECT_THAT(run.err, EndsWith(c.want_err));
    // For the cut-off document the expected ending is a bare newline, so this asks for some text
    // before it.
    EXPECT_GT(run.err.size(), 1u);
    // Set-up ends the process before the child's first log call, even where "stdout" is among the
    // outputs.
    EXPECT_EQ(run.out, "");
  }
}

TEST(Setup, WritesToEveryOutputAndTheEnvironmentOverrides) {
  testsupport::TempDir dir;
  logtest::WriteFile(dir / "logging.json", kDocument);
  {
    const ChildRun run = RunChild(dir, {});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Messages(run.out), "child: debug,child: info,child: error");
    // Both outputs receive the same bytes.
    EXPECT_EQ(logtest::ReadFile(dir / "probe.log"), run.out);
    // The error entry carries no stack trace without a stack-trace key.
    EXPECT_EQ(json::parse(logtest::Lines(run.out)[2]).as_object().size(), 2u);
  }
  // The same document again, but the variable raises its "debug" to error, which drops the first
  // two entries.
  const ChildRun run = RunChild(dir, {"_LEVEL=error"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Messages(run.out), "child: error");
}

TEST(Setup, ConfigFolderDocumentWinsKeyByKey) {
  testsupport::TempDir dir;
  logtest::WriteFile(dir / "logging.json", kDocument);
  std::filesystem::create_directory(dir / "config");
  // "INFO" drops the debug entry, and the lowercase encoder replaces "capital" inside
  // encoderConfig without removing the message and level keys beside it.
  logtest::WriteFile(dir / "config/logging.json",
                     R"({"level": "INFO", "encoderConfig": {"levelEncoder": "lowercase"}})");
  const ChildRun run = RunChild(dir, {});
  EXPECT_EQ(run.status, 0) << run.err;
  // Level and level encoder from config/, keys and outputs from the first.
  EXPECT_EQ(run.out,
            "{\"level\":\"info\",\"msg\":\"child: info\"}\n{\"level\":\"error\",\"msg\":\"child: "
            "error\"}\n");
}

// The second object adds to the first, as config/logging.json would.
TEST(Setup, RepeatedKeyKeepsWhatTheFirstObjectSet) {
  testsupport::TempDir dir;
  logtest::WriteFile(dir / "logging.json",
                     R"({"encoding": "json", "outputPaths": ["stdout"],
                         "encoderConfig": {"messageKey": "m"},
                         "encoderConfig": {"levelKey": "L"}})");
  // No level is set, so the default of info applies and the debug entry is missing below.
  const ChildRun run = RunChild(dir, {});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "{\"L\":\"info\",\"m\":\"child: info\"}\n{\"L\":\"error\",\"m\":\"child: error\"}\n");
}

TEST(Setup, KeysMatchWithoutRegardToLetterCase) {
  testsupport::TempDir dir;
  // The keys are written in upper, lower and mixed case, at the top level and nested. No level key
  // is named, so the entry holds its message alone.
  logtest::WriteFile(
      dir / "logging.json",
      R"({"ENCODING": "json", "Level": "ERROR", "encoderconfig": {"MESSAGEKEY": "msg"},
                         "OutputPaths": ["stdout"]})");
  const ChildRun run = RunChild(dir, {});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\"msg\":\"child: error\"}\n");
}

TEST(Setup, EmptyOutputsRunNormally) {
  testsupport::TempDir dir;
  logtest::WriteFile(dir / "logging.json", R"({"encoding": "console"})");
  // With no output paths the entries go nowhere, yet the child runs to its end with status 0.
  const ChildRun run = RunChild(dir, {});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

TEST(Setup, PanicIsWrittenFlushedAndAborts) {
  testsupport::TempDir dir;
  logtest::WriteFile(dir / "logging.json", kDocument);
  // At level fatal the panic entry is filtered from the outputs, but the message still goes to
  // standard error and the process still ends with status 2.
  const ChildRun run = RunChild(dir, {"_LEVEL=fatal"}, "panic");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "child: panic\n");

  // At level debug the entry is written as well. Finding it in the output shows that it got there
  // before the process ended.
  const ChildRun written = RunChild(dir, {}, "panic");
  EXPECT_EQ(written.status, 2);
  EXPECT_EQ(Messages(written.out), "child: debug,child: info,child: error,child: panic");
  EXPECT_EQ(written.err, "child: panic\n");
}

// The child again, its standard output and error on pipes of this test, and
// JOURNAL_STREAM made from their device and inode by `journal`.
ChildRun RunChildOnPipes(
    const testsupport::TempDir& dir,
    const std::function<std::string(const struct stat& out, const struct stat& err)>& journal,
    const char* arg = nullptr) {
  // Close-on-exec shuts the child's original pipe ends at execve. The copies that dup2 makes on 1
  // and 2 do not inherit the flag and stay open.
  int out[2], err[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  struct stat out_st {
  }, err_st{};
  ::fstat(out[1], &out_st);
  ::fstat(err[1], &err_st);
  // Built before the fork from the pipes' own identity. It is the child's whole environment, so no
  // other variable can change the configuration.
  std::string variable = "JOURNAL_STREAM=" + journal(out_st, err_st);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.path().c_str()) != 0) ::_exit(120);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    char* envp[] = {variable.data(), nullptr};
    char* argv[] = {const_cast<char*>(SETUP_CHILD), const_cast<char*>(arg), nullptr};
    ::execve(SETUP_CHILD, argv, envp);
    ::_exit(121);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The pipes are read after the child has ended, so what it writes to each must fit in the pipe's
  // buffer.
  ChildRun run;
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Reads until end of file, which comes only once every write end is closed. That is why the
  // parent closed its own two above.
  const auto drain = [](int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
  };
  run.out = drain(out[0]);
  run.err = drain(err[0]);
  return run;
}

// The form systemd gives JOURNAL_STREAM: device and inode in decimal with a colon between, such as
// "12:3456".
std::string DeviceInode(const struct stat& st) {
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Under systemd the journal reads a line's priority from its "<N>" prefix.
// Only the stream that JOURNAL_STREAM names gets them; everything else,
// files included, is written byte for byte as without it.
TEST(Setup, JournalStreamLinesCarryTheirPriority) {
  using Stat = struct stat;
  const std::string out_lines =
      "{\"level\":\"DEBUG\",\"msg\":\"child: debug\"}\n"
      "{\"level\":\"INFO\",\"msg\":\"child: info\"}\n"
      "{\"level\":\"ERROR\",\"msg\":\"child: error\"}\n";
  // The numbers are syslog priorities: 7 for debug, 6 for info and 3 for error. A panic gets 2,
  // critical.
  const std::string prefixed =
      "<7>{\"level\":\"DEBUG\",\"msg\":\"child: debug\"}\n"
      "<6>{\"level\":\"INFO\",\"msg\":\"child: info\"}\n"
      "<3>{\"level\":\"ERROR\",\"msg\":\"child: error\"}\n";
  const std::string panic_entry = "{\"level\":\"PANIC\",\"msg\":\"child: panic\"}\n";
  // `journal` makes the variable's value from the two streams. `arg` is null for a plain run;
  // "panic" also changes the expected status and adds an entry to the log file.
  struct Case {
    std::string name;
    std::function<std::string(const Stat&, const Stat&)> journal;
    const char* arg;
    std::string out, err;
  };
  // Each stream is judged by itself: when standard error is the journal, the entries on standard
  // output stay unmarked, and the reverse. Device and inode must both match, and a single trailing
  // space is enough to make the value name no stream.
  const Case cases[] = {
      {"standard output is the journal",
       [](const Stat& out, const Stat&) { return DeviceInode(out); }, nullptr, prefixed, ""},
      {"standard error is the journal, and the panic goes there",
       [](const Stat&, const Stat& err) { return DeviceInode(err); }, "panic",
       out_lines + panic_entry, "<2>child: panic\n"},
      {"standard output is the journal, at a panic",
       [](const Stat& out, const Stat&) { return DeviceInode(out); }, "panic",
       prefixed + "<2>" + panic_entry, "child: panic\n"},
      {"another inode",
       [](const Stat& out, const Stat&) {
         // Right device, wrong inode: a match on the device alone must not mark the lines.
         return std::to_string(out.st_dev) + ":" + std::to_string(out.st_ino + 1);
       },
       nullptr, out_lines, ""},
      {"another device",
       [](const Stat& out, const Stat&) {
         return std::to_string(out.st_dev + 1) + ":" + std::to_string(out.st_ino);
       },
       nullptr, out_lines, ""},
      {"not a device and inode",
       [](const Stat& out, const Stat&) { return DeviceInode(out) + " "; }, nullptr, out_lines, ""},
      {"empty", [](const Stat&, const Stat&) { return std::string(); }, nullptr, out_lines, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    logtest::WriteFile(dir / "logging.json", kDocument);
    const ChildRun run = RunChildOnPipes(dir, c.journal, c.arg);
    EXPECT_EQ(run.status, c.arg ? 2 : 0);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    // The log file beside the stream is never marked.
    EXPECT_EQ(logtest::ReadFile(dir / "probe.log"), out_lines + (c.arg ? panic_entry : ""));
  }
}

// An entry of several lines (a console entry with its stack trace) carries
// the prefix on each of them, so that the journal files the whole trace at
// the entry's priority.
TEST(Setup, JournalStreamPrefixesEveryLineOfAnEntry) {
  testsupport::TempDir dir;
  // The stack-trace key makes the error entry span several lines, which the JSON document above
  // never does.
  logtest::WriteFile(dir / "logging.json",
                     R"({"level": "debug", "encoding": "console", "outputPaths": ["stdout"],
                         "encoderConfig": {"messageKey": "msg", "levelKey": "level",
                                           "levelEncoder": "capital", "stacktraceKey": "stack"}})");
  const ChildRun run = RunChildOnPipes(
      dir, [](const struct stat& out, const struct stat&) { return DeviceInode(out); });
  ASSERT_EQ(run.status, 0);
  const auto lines = logtest::Lines(run.out);
  // Also guards the fixed indexes below.
  ASSERT_GT(lines.size(), 4u) << run.out;  // debug, info, error and its frames
  EXPECT_EQ(lines[0], "<7>DEBUG\tchild: debug");
  EXPECT_EQ(lines[1], "<6>INFO\tchild: info");
  EXPECT_EQ(lines[2], "<3>ERROR\tchild: error");
  // The error is the last thing the child logs, so every line after it belongs to its stack trace
  // and carries its 3.
  for (size_t i = 3; i < lines.size(); ++i) EXPECT_THAT(lines[i], ::testing::StartsWith("<3>"));
}

}  // namespace
