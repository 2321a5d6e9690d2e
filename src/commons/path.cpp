// Lexical path cleaning, one routine for file paths and URL paths so that both
// clean alike.
#include "commons/path.h"

#include <vector>

namespace commons {

std::string CleanSegments(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound is inclusive: at i == size the last part is empty and skipped, and i then passes the
  // size, which ends the loop.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." that is itself kept cannot be removed by the next one: "a/../../b" gives "../b",
      // while "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  // Empty only for a relative path, as a rooted one keeps its "/".
  const std::string clean = CleanSegments(path);
  return clean.empty() ? "." : clean;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  // A leading "/" in `b` does not restart the path: "a" and "/b" give "a/b".
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

}  // namespace commons
