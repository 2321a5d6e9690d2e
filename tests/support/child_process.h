// Test support: runs a program as a child process with its standard output
// and standard error captured, so tests can wait for a line, send signals
// and check how it ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ChildOptions {
  std::string cwd;                         // empty: the test's own
  std::map<std::string, std::string> env;  // added to (or replacing in) the test's environment
  std::vector<std::string> unset_env;      // removed from the environment
  bool stdin_pipe = false;                 // keep a pipe to the child's standard input
};

class Child {
 public:
  Child(const std::vector<std::string>& argv, const ChildOptions& options = {});
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until standard output (or error) holds `text`; false on timeout or end.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  bool WaitForError(const std::string& text, std::chrono::milliseconds timeout);
  // Reads what the child has written, waiting up to `timeout` for the first
  // of it: returns as soon as something came.
  void ReadSome(std::chrono::milliseconds timeout);
  void Signal(int sig);
  void WriteStdin(const std::string& text);
  // Waits for the end; nullopt on timeout. The raw wait status otherwise.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Exit status, or 128 + signal number when killed by a signal.
  static int ExitCode(int wait_status);

  std::string Output();  // everything read so far from standard output
  std::string Error();   // everything read so far from standard error

 private:
  void Pump(int timeout_ms);
  bool WaitFor(const std::string& text, bool on_error, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1, in_ = -1;
  std::string out_text_, err_text_;
  std::optional<int> status_;
};

// An unused TCP port on 127.0.0.1.
int FreePort();

}  // namespace testsupport
