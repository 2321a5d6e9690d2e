// The one JSON string writer of the system. Documents and RPC messages use the
// HTML-safe form (<, > and & as \u003c, \u003e, \u0026; U+2028 and U+2029
// escaped); log lines use the plain form. Both write bytes that are not valid
// UTF-8 as \ufffd.
#pragma once

#include <string>
#include <string_view>

namespace commons::json {

enum class Escape { kHtmlSafe, kPlain };

// Appends `text` as a quoted JSON string.
void AppendString(std::string& out, std::string_view text, Escape escape = Escape::kHtmlSafe);
std::string Quote(std::string_view text, Escape escape = Escape::kHtmlSafe);

// Appends `text` unquoted, with its control characters written as a JSON
// string writes them (\n, \r, \u001b, ...) and DEL as \u007f, so that text
// from outside can neither break a line nor send a terminal sequence. Tab
// and every other byte stay as they are.
void AppendControlsEscaped(std::string& out, std::string_view text);

}  // namespace commons::json
