// The call stack of the logging call, innermost frame first, without the
// logger's own frames: per frame the function's name, then a line of a tab,
// the source path, ":" and the line number; frames separated by a line feed.
#pragma once

#include <sys/types.h>

#include <string>

namespace shared::logging::internal {

// Safe from any thread. The frames are walked here and named by a copy of
// the process made at the first call, which keeps the symbol and line tables
// for the calls that follow and ends after a minute without one.
std::string CaptureStack();

// The process that names frames for CaptureStack while one runs, else -1;
// for tests.
pid_t StackNamer();

}  // namespace shared::logging::internal
