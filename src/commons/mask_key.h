// Showing a key without giving it away: in logs, in probectl's reports and
// in the notes the agent keeps beside its state.
#pragma once

#include <string>
#include <string_view>

namespace commons {

// "****" followed by the last four characters; keys of four characters or
// fewer are hidden whole, an empty key stays empty so that it can be seen.
std::string MaskKey(std::string_view key);

}  // namespace commons
