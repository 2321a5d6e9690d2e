// The record logging.json fills, field by field in declaration order.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "shared/logging/level.h"

namespace shared::config {
struct Target;
}

namespace shared::logging {

struct EncoderConfig {
  std::string MessageKey;     // "messageKey"
  std::string LevelKey;       // "levelKey"
  std::string TimeKey;        // "timeKey"
  std::string NameKey;        // "nameKey"
  std::string CallerKey;      // "callerKey"
  std::string StacktraceKey;  // "stacktraceKey"
  std::string LineEnding;     // "lineEnding"; empty means a line feed
  // Encoder names: absent differs from any text (see the line formats).
  std::optional<std::string> EncodeLevel;     // "levelEncoder"
  std::optional<std::string> EncodeTime;      // "timeEncoder"
  std::optional<std::string> EncodeDuration;  // "durationEncoder"
  std::optional<std::string> EncodeCaller;    // "callerEncoder"
  std::optional<std::string> EncodeName;      // "nameEncoder"
};

struct SamplingConfig {
  int64_t Initial = 0;     // "initial"
  int64_t Thereafter = 0;  // "thereafter"
};

struct LoggingConfig {
  shared::logging::Level Level = shared::logging::Level::kInfo;  // "level"
  bool Development = false;                                      // "development"
  bool DisableCaller = false;                                    // "disableCaller"
  bool DisableStacktrace = false;                                // "disableStacktrace"
  std::optional<SamplingConfig> Sampling;                        // "sampling"
  std::string Encoding;                                          // "encoding"
  shared::logging::EncoderConfig EncoderConfig;                  // "encoderConfig"
  std::vector<std::string> OutputPaths;                          // "outputPaths"
  std::vector<std::string> ErrorOutputPaths;                     // "errorOutputPaths"
  std::map<std::string, boost::json::value> InitialFields;       // "initialFields"
};

// Set-up steps 1 to 4: a fresh configurator on "./config", Load of
// "logging.json" (working directory, then config/), then the environment.
commons::Result<LoggingConfig> LoadLoggingConfig();

// `config` as the configuration library fills and walks it, for a caller that
// reads the documents itself (a checking tool); the caller includes
// shared/config/describe.h to use it.
shared::config::Target LoggingConfigTarget(LoggingConfig& config);

// What building the logger checks before it opens any output: the encoding's
// name ("no encoder name specified", "no encoder registered for name %q").
commons::Status CheckEncoderConfig(const LoggingConfig& config);

}  // namespace shared::logging
