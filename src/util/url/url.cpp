// Joining an endpoint's path onto the central server's URL by path rules,
// through Boost.URL so that every other part of the URL stays as written,
// and the parts of the result as the parser holds them.
#include "util/url/url.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <exception>
#include <vector>

#include "commons/path.h"

namespace util::url {
namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// Letters, digits and the marks a URL may hold anywhere (RFC 3986's
// unreserved, gen-delims and sub-delims); "%" starts an escape.
bool IsUrlChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~:/?#[]@!$&'()*+,;=").find(c) != std::string_view::npos;
}

std::string Shown(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x20 || byte >= 0x7f) return fmt::format("\"\\x{:02x}\"", byte);
  if (c == '"' || c == '\\') return fmt::format("\"\\{}\"", c);
  return fmt::format("\"{}\"", c);
}

// Why the parser refused `text`: the first character that cannot stand
// where it is, for the common cases; the parser's own word otherwise.
std::string Reason(std::string_view text, const boost::system::error_code& ec) {
  bool fragment = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) {
        return fmt::format("invalid escape at offset {}", i);
      }
      continue;
    }
    if (!IsUrlChar(c) || (c == '#' && fragment)) {
      return fmt::format("invalid character {} at offset {}", Shown(c), i);
    }
    fragment = fragment || c == '#';
  }
  if (text.starts_with(':')) return "missing protocol scheme";
  const size_t open = text.find('[');
  if (open != std::string_view::npos && text.find(']', open) == std::string_view::npos) {
    return "missing ']' in host";
  }
  return "not a URL (" + ec.message() + ")";
}

Url PartsOf(const boost::urls::url_view& u) {
  Url parts;
  parts.text = std::string(u.buffer());
  parts.scheme = std::string(u.scheme());
  parts.has_authority = u.has_authority();
  parts.has_userinfo = u.has_userinfo();
  parts.host = u.host();
  parts.port = std::string(u.port());
  parts.host_and_port = std::string(u.encoded_host_and_port());
  parts.path = std::string(u.encoded_path());
  if (u.has_query()) parts.query = std::string(u.encoded_query());
  return parts;
}

}  // namespace

commons::Result<Url> Parse(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) {
    return commons::Fail(fmt::format("parse \"{}\": {}", text, Reason(text, parsed.error())));
  }
  return PartsOf(*parsed);
}

commons::Result<std::string> Join(std::string_view base, std::string_view suffix) {
  auto joined = JoinUrl(base, suffix);
  if (!joined) return std::unexpected(joined.error());
  return std::move(joined->text);
}

commons::Result<Url> JoinUrl(std::string_view base, std::string_view suffix) {
  auto parsed = boost::urls::parse_uri_reference(base);
  if (!parsed) {
    return commons::Fail(fmt::format("parse \"{}\": {}", base, Reason(base, parsed.error())));
  }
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
    return PartsOf(u);
  } catch (const std::exception& e) {
    return commons::Fail(e.what());
  }
}

}  // namespace util::url
