// Unicode upper case of a text, for the environment names that are tried in
// upper case. The full mapping, the same in every language: a code point may
// become several ("ß" becomes "SS", "ﬁ" becomes "FI"). Bytes that are not
// well-formed UTF-8 stay as they are. Letter case in document keys and
// header names is ASCII only (ascii.h).
//
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace commons {

std::string UnicodeUpper(std::string_view text);

}  // namespace commons
