// Level names: parsing any letter case, and the lower-case name of each.
#include "shared/logging/level.h"

#include <fmt/format.h>

#include <array>

#include "commons/ascii.h"
#include "commons/journal_stream.h"

namespace shared::logging {
namespace {

// Serves both directions, ParseLevel and LevelName, so a name has one spelling for reading and
// writing.
constexpr std::array<std::pair<std::string_view, Level>, 7> kLevels{{
    {"debug", Level::kDebug},
    {"info", Level::kInfo},
    {"warn", Level::kWarn},
    {"error", Level::kError},
    {"dpanic", Level::kDPanic},
    {"panic", Level::kPanic},
    {"fatal", Level::kFatal},
}};

}  // namespace

commons::Result<Level> ParseLevel(std::string_view text) {
  if (text.empty()) return Level::kInfo;
  const std::string lower = commons::AsciiLower(text);
  for (const auto& [name, level] : kLevels) {
    if (lower == name) return level;
  }
  // The error quotes the text as the caller wrote it, not the lower-case copy, with a backslash
  // before each quote or backslash: a"b is shown as "a\"b".
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return commons::Fail(fmt::format("unrecognized level: {}", quoted));
}

std::string_view LevelName(Level level) {
  for (const auto& [name, l] : kLevels) {
    if (l == level) return name;
  }
  // Reached only by a value that is none of the enumerators, which SyslogPrefix likewise treats as
  // info.
  return "info";
}

std::string_view SyslogPrefix(Level level) {
  switch (level) {
    case Level::kDebug:
      return commons::kPriorityDebug;
    case Level::kInfo:
      return commons::kPriorityInfo;
    case Level::kWarn:
      return commons::kPriorityWarning;
    case Level::kError:
      return commons::kPriorityError;
    case Level::kDPanic:
    case Level::kPanic:
    case Level::kFatal:
      return commons::kPriorityCritical;
  }
  // The switch has no default, so compiler warnings can point out a new level that was given no
  // priority.
  return commons::kPriorityInfo;
}

}  // namespace shared::logging
