#include "util/url/url.h"

#include <exception>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace util::url {
namespace {

// Lexical cleaning of a (percent-encoded) path: no empty or "." segments,
// ".." removes the segment before it and is dropped at the root.
std::string Clean(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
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

}  // namespace

commons::Result<std::string> Join(std::string_view base, std::string_view suffix) {
  auto parsed = boost::urls::parse_uri_reference(base);
  if (!parsed) return commons::Fail(parsed.error().message());
  // The parser takes "h:port/" as host "h", an empty port and a path that
  // does not start with "/"; after an authority that cannot be a path.
  if (parsed->has_authority() && !parsed->encoded_path().empty() &&
      parsed->encoded_path().front() != '/') {
    return commons::Fail("parse \"" + std::string(base) + "\": invalid port after host");
  }
  try {
    boost::urls::url u(*parsed);
    std::string path(u.encoded_path());
    if (!path.empty() && !suffix.empty()) path += '/';
    path += suffix;
    path = Clean(path);
    // With an authority the path must be absolute to stay a path.
    if (u.has_authority() && !path.empty() && path.front() != '/') path.insert(0, "/");
    u.set_encoded_path(path);
    return std::string(u.buffer());
  } catch (const std::exception& e) {
    return commons::Fail(e.what());
  }
}

}  // namespace util::url
