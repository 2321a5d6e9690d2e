// The logging configuration's document keys and its loading from
// logging.json (working directory, then config/) and the environment.
#include <boost/json/value.hpp>

#include "shared/config/config.h"
#include "shared/logging/encoder.h"
#include "shared/logging/logging_config.h"

namespace shared::config {

using shared::logging::EncoderConfig;
using shared::logging::LoggingConfig;
using shared::logging::SamplingConfig;

// Ties the text form of a level to the logger's own names. The specializations here stand ahead of
// LoadLoggingConfig because a template must be specialized before the first use that would
// instantiate it.
template <>
struct TextScalar<shared::logging::Level> {
  // "unrecognized level: %q" is the whole message users see.
  static constexpr bool kOwnError = true;
  // Inherits ParseLevel's rules: any letter case is accepted, and an empty text gives info rather
  // than an error.
  static commons::Result<shared::logging::Level> Parse(std::string_view text) {
    return shared::logging::ParseLevel(text);
  }
  // Copies the name into a string of its own. The result is lower case, so Parse reads it back to
  // the same level.
  static std::string Format(const shared::logging::Level& level) {
    return std::string(shared::logging::LevelName(level));
  }
};

// Each field pairs a member pointer with its key in the document, so renaming a member leaves the
// key in users' files as it is.
template <>
struct Describe<SamplingConfig> {
  static std::vector<FieldInfo> Fields() {
    return {Field("Initial", &SamplingConfig::Initial, "initial"),
            Field("Thereafter", &SamplingConfig::Thereafter, "thereafter")};
  }
};

// For the encoder choices the words of member and key are swapped: EncodeLevel is written
// "levelEncoder" in the document, EncodeTime "timeEncoder".
template <>
struct Describe<EncoderConfig> {
  static std::vector<FieldInfo> Fields() {
    return {
        Field("MessageKey", &EncoderConfig::MessageKey, "messageKey"),
        Field("LevelKey", &EncoderConfig::LevelKey, "levelKey"),
        Field("TimeKey", &EncoderConfig::TimeKey, "timeKey"),
        Field("NameKey", &EncoderConfig::NameKey, "nameKey"),
        Field("CallerKey", &EncoderConfig::CallerKey, "callerKey"),
        Field("StacktraceKey", &EncoderConfig::StacktraceKey, "stacktraceKey"),
        Field("LineEnding", &EncoderConfig::LineEnding, "lineEnding"),
        Field("EncodeLevel", &EncoderConfig::EncodeLevel, "levelEncoder"),
        Field("EncodeTime", &EncoderConfig::EncodeTime, "timeEncoder"),
        Field("EncodeDuration", &EncoderConfig::EncodeDuration, "durationEncoder"),
        Field("EncodeCaller", &EncoderConfig::EncodeCaller, "callerEncoder"),
        Field("EncodeName", &EncoderConfig::EncodeName, "nameEncoder"),
    };
  }
};

// The top of the document. Sampling and EncoderConfig are nested objects whose keys are described
// above, and Level takes its text form from TextScalar. A member added to LoggingConfig needs a
// line here to have a key.
template <>
struct Describe<LoggingConfig> {
  static std::vector<FieldInfo> Fields() {
    return {
        Field("Level", &LoggingConfig::Level, "level"),
        Field("Development", &LoggingConfig::Development, "development"),
        Field("DisableCaller", &LoggingConfig::DisableCaller, "disableCaller"),
        Field("DisableStacktrace", &LoggingConfig::DisableStacktrace, "disableStacktrace"),
        Field("Sampling", &LoggingConfig::Sampling, "sampling"),
        Field("Encoding", &LoggingConfig::Encoding, "encoding"),
        Field("EncoderConfig", &LoggingConfig::EncoderConfig, "encoderConfig"),
        Field("OutputPaths", &LoggingConfig::OutputPaths, "outputPaths"),
        Field("ErrorOutputPaths", &LoggingConfig::ErrorOutputPaths, "errorOutputPaths"),
        Field("InitialFields", &LoggingConfig::InitialFields, "initialFields"),
    };
  }
};

}  // namespace shared::config

namespace shared::logging {

// Starts from a default-constructed LoggingConfig and loads over it. On failure only the error is
// returned, so a partly filled configuration does not reach the caller.
commons::Result<LoggingConfig> LoadLoggingConfig() {
  LoggingConfig cfg;
  auto configurator = shared::config::New();
  // Without a config/ directory the second candidate is simply not found.
  (void)configurator->SetConfigPath("./config");
  if (auto st = configurator->Load(cfg, {"logging.json"}); !st) {
    return std::unexpected(st.error());
  }
  return cfg;
}

// Takes a non-const reference so that the target is made for the caller's own object, not for a
// copy.
shared::config::Target LoggingConfigTarget(LoggingConfig& config) {
  return shared::config::MakeTarget(config);
}

// Builds an encoder only to see whether that succeeds, and drops it on return. The check thus
// accepts exactly what Encoder::Make accepts and passes its error on unchanged.
commons::Status CheckEncoderConfig(const LoggingConfig& config) {
  auto encoder = Encoder::Make(config);
  if (!encoder) return std::unexpected(encoder.error());
  return {};
}

}  // namespace shared::logging
