// The process-wide configuration record.
#include "config/config.h"

namespace config {

AllConfig Config;

}  // namespace config
