#include "util/url/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <exception>
#include <vector>

#include "commons/path.h"

namespace util::url {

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
    if (u.has_authority() && !path.empty() && path.front() != '/') {
      // After an authority the path is absolute, so ".." stops at its root;
      // a path that cleans to the root alone stays empty, as it came.
      path = commons::CleanSegments("/" + path);
      if (path == "/") path.clear();
    } else {
      path = commons::CleanSegments(path);
    }
    if (path == "/") {
      // The URL library writes a lone "/" as "/./".
      u.set_encoded_path("");
      u.set_path_absolute(true);
    } else {
      u.set_encoded_path(path);
    }
    return std::string(u.buffer());
  } catch (const std::exception& e) {
    return commons::Fail(e.what());
  }
}

}  // namespace util::url
