// The encoder settings of the example logging.json, for the logger's tests
// and its benchmark.
#pragma once

#include "shared/logging/core.h"

namespace logtest {

inline shared::logging::LoggingConfig ExampleConfig(
    shared::logging::Level level = shared::logging::Level::kDebug) {
  shared::logging::LoggingConfig c;
  c.Level = level;
  c.Encoding = "json";
  auto& e = c.EncoderConfig;
  e.MessageKey = "msg";
  e.LevelKey = "level";
  e.TimeKey = "ts";
  e.CallerKey = "caller";
  e.StacktraceKey = "stacktrace";
  e.EncodeLevel = "capital";
  e.EncodeTime = "iso8601";
  e.EncodeCaller = "full";
  return c;
}

}  // namespace logtest
