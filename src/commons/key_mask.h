// How a key is shown to people (log lines, the service manager's status,
// the substitute server's summary): never in full.
#pragma once

#include <string>
#include <string_view>

namespace commons {

// "****" followed by the last four characters; keys of four characters or
// fewer are hidden whole, an empty key stays empty so that it can be seen.
std::string MaskKey(std::string_view key);

}  // namespace commons
