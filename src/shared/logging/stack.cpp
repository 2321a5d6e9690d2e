#include "shared/logging/stack.h"

#include <string_view>

#include <boost/stacktrace.hpp>

namespace shared::logging {

std::string CaptureStack() {
  const boost::stacktrace::stacktrace trace(0, 128);
  std::string out;
  bool inside_logger = true;
  for (const auto& frame : trace) {
    std::string name = frame.name();
    // The logger's frames sit on top however much of it was inlined; they are
    // recognised by their namespace.
    if (inside_logger && std::string_view(name).starts_with("shared::logging::")) continue;
    inside_logger = false;
    std::string file = frame.source_file();
    if (!out.empty()) out += '\n';
    out += name.empty() ? "??" : name;
    out += "\n\t";
    out += file.empty() ? "??" : file;
    out += ':';
    out += std::to_string(frame.source_line());
  }
  return out;
}

}  // namespace shared::logging
