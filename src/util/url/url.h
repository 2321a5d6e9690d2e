// Joining a path suffix onto a server address.
#pragma once

#include <string>
#include <string_view>

#include "commons/error.h"

namespace util::url {

// Parses `base` (its parser's error is returned when it does not parse),
// joins its path and `suffix` by path rules (repeated slashes and dot
// segments cleaned, no trailing slash) and returns the URL as text; scheme,
// authority, query and fragment stay as they were.
commons::Result<std::string> Join(std::string_view base, std::string_view suffix);

}  // namespace util::url
