// Reading what a run of the agent wrote: its lines, how often a text comes
// up, and the reconnection delays it announced. Plain functions of the text.
#pragma once

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "commons/duration.h"

namespace testsupport {

// `text` split at its newlines, without them.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// How often `part` occurs in `text`, overlaps included.
inline size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// One "Probe: reconnecting in " line and the delay it names; no delay when
// its text does not read as one (the caller decides how that fails).
struct Announcement {
  std::string line;
  std::optional<std::chrono::nanoseconds> delay;
};

// The reconnection delays announced in `text`, in order. With `asked` empty,
// every announcement, the rest of its line read as the delay; otherwise only
// those that end in " (the server asked for ASKED)", that end left out.
inline std::vector<Announcement> Announcements(const std::string& text,
                                               const std::string& asked = "") {
  const std::string marker = "Probe: reconnecting in ";
  const std::string end = asked.empty() ? "" : " (the server asked for " + asked + ")";
  std::vector<Announcement> out;
  for (const auto& line : Lines(text)) {
    const size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    std::string rest = line.substr(at + marker.size());
    if (!end.empty()) {
      if (rest.size() < end.size() ||
          rest.compare(rest.size() - end.size(), end.size(), end) != 0) {
        continue;
      }
      rest.resize(rest.size() - end.size());
    }
    Announcement a{line, std::nullopt};
    if (auto d = commons::ParseDuration(rest)) a.delay = *d;
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace testsupport
