// The masked form of a key: its last four characters behind "****".
#include "commons/mask_key.h"

namespace commons {

std::string MaskKey(std::string_view key) {
  if (key.empty()) return "";
  if (key.size() <= 4) return "****";
  return "****" + std::string(key.substr(key.size() - 4));
}

}  // namespace commons
