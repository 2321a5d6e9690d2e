// Joining a path suffix onto a server address, and a URL taken apart once,
// so that what dials it reads its parts without parsing its text again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace util::url {

// A URL (or a reference to one) as the parser took it apart. The parts are
// as written, percent escapes kept, except `host`, which is decoded. A plain
// value: copy it freely.
struct Url {
  std::string text;    // the whole URL
  std::string scheme;  // empty for a reference without one
  bool has_authority = false;
  bool has_userinfo = false;
  std::string host;           // decoded; an IP literal keeps its brackets
  std::string port;           // empty when the URL names none
  std::string host_and_port;  // as written
  std::string path;
  std::optional<std::string> query;  // without its "?"

  bool operator==(const Url&) const = default;
};

// Parses `text`, a URL or a reference. Fails as Join does for a base that
// does not parse.
commons::Result<Url> Parse(std::string_view text);

// Parses `base`, joins its path and `suffix` by path rules (repeated slashes and dot
// segments cleaned, no trailing slash) and returns the URL as text; scheme,
// authority, query and fragment stay as they were. A base that does not
// parse fails with `parse "BASE": REASON`, the reason naming the first
// character that cannot stand where it is, when one does.
commons::Result<std::string> Join(std::string_view base, std::string_view suffix);
// The same, with the parts of the joined URL, read from the parser's own
// result rather than from the text.
commons::Result<Url> JoinUrl(std::string_view base, std::string_view suffix);

}  // namespace util::url
