// INTERIM: stands in until the configuration library delivers its own
// ParseLevel and LevelName; delete this file when that version is merged.
#include <array>
#include <cctype>
#include <string>

#include "commons/json_writer.h"
#include "shared/logging/logging_config.h"

namespace shared::logging {
namespace {
constexpr std::array<std::string_view, 7> kNames = {"debug",  "info",  "warn", "error",
                                                    "dpanic", "panic", "fatal"};
}

commons::Result<Level> ParseLevel(std::string_view text) {
  if (text.empty()) return Level::kInfo;
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (lower == kNames[i]) return static_cast<Level>(static_cast<int>(i) - 1);
  }
  return commons::Fail("unrecognized level: " + commons::json::Quote(text, commons::json::Escape::kPlain));
}

std::string_view LevelName(Level level) {
  const int i = static_cast<int>(level) + 1;
  if (i < 0 || i >= static_cast<int>(kNames.size())) return "unknown";
  return kNames[static_cast<size_t>(i)];
}

}  // namespace shared::logging
