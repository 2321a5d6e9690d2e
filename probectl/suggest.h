// The closest known key to a misspelt one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace probectl {

// The candidate nearest to `key` (letter case aside, a swap of two
// neighbours counting as one edit), when it is near enough to be a slip:
// at most a third of the longer one's length, and at least two edits.
std::optional<std::string> ClosestKey(std::string_view key,
                                      const std::vector<std::string>& candidates);

}  // namespace probectl
