// What the process-wide logger hands its entries to: the core built from
// logging.json, or in tests a capture put in front of it.
#pragma once

#include <memory>
#include <source_location>
#include <string_view>

#include "shared/logging/logging_config.h"

namespace shared::logging {

class EntrySink {
 public:
  virtual ~EntrySink() = default;

  // The lowest level it takes: the logger turns lower entries away without
  // calling it. Fixed for the sink's life.
  virtual Level level() const = 0;
  // One entry, and what its level demands (the core ends the process on
  // "panic" and "fatal"). Any thread may call it.
  virtual void Write(Level level, std::string_view message, const std::source_location& loc) = 0;
  // Flushes every output.
  virtual void Sync() = 0;
};

// Makes `sink` the process-wide one (none: nothing is written) and returns
// the one it replaces. Only for set-up and tests: nothing may be logging
// through the old one when it is destroyed.
std::unique_ptr<EntrySink> Install(std::unique_ptr<EntrySink> sink);

}  // namespace shared::logging
