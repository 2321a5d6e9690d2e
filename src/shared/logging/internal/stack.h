// The call stack of the logging call, innermost frame first, without the
// logger's own frames: per frame the function's name, then a line of a tab,
// the source path, ":" and the line number; frames separated by a line feed.
#pragma once

#include <string>

namespace shared::logging {

std::string CaptureStack();

}  // namespace shared::logging
