// Joining a path suffix onto a server address.
#pragma once

#include <string>
#include <string_view>

#include "commons/error.h"

namespace util::url {

// Parses `base`, joins its path and `suffix` by path rules (repeated slashes and dot
// segments cleaned, no trailing slash) and returns the URL as text; scheme,
// authority, query and fragment stay as they were. A base that does not
// parse fails with `parse "BASE": REASON`, the reason naming the first
// character that cannot stand where it is, when one does.
commons::Result<std::string> Join(std::string_view base, std::string_view suffix);

}  // namespace util::url
