// Joining an endpoint's path onto the central server's URL by path rules,
// through Boost.URL so that every other part of the URL stays as written.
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
    path = commons::CleanSegments(path);
    // With an authority the path must be absolute to stay a path.
    if (u.has_authority() && !path.empty() && path.front() != '/') path.insert(0, "/");
    u.set_encoded_path(path);
    return std::string(u.buffer());
  } catch (const std::exception& e) {
    return commons::Fail(e.what());
  }
}

}  // namespace util::url
