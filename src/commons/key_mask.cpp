// Keys as people get to see them: the last four characters at most.
#include "commons/key_mask.h"

namespace commons {

std::string MaskKey(std::string_view key) {
  if (key.empty()) return "";
  if (key.size() <= 4) return "****";
  return "****" + std::string(key.substr(key.size() - 4));
}

}  // namespace commons
