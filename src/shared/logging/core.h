// A logger built from a LoggingConfig: level, encoder, combined outputs and
// error outputs, caller and stack-trace options, sampler, initial fields.
// Setup() builds one from logging.json and installs it as the process-wide
// logger; tests build their own, into a file or a MemorySink.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string_view>

#include "commons/error.h"
#include "commons/time.h"
#include "shared/logging/encoder.h"
#include "shared/logging/entry_sink.h"
#include "shared/logging/logging_config.h"
#include "shared/logging/sampler.h"
#include "shared/logging/sink.h"

namespace shared::logging {

// What tests may put in place of the outside world.
struct BuildOptions {
  // When set, entries go here instead of the configured output paths (which
  // are then not opened); likewise for the error outputs.
  std::shared_ptr<Sink> output;
  std::shared_ptr<Sink> error_output;
  // When set, the time of every entry (with its zone offset).
  std::function<commons::Time()> clock;
};

class Core final : public EntrySink {
 public:
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  bool Enabled(shared::logging::Level level) const { return level >= level_; }
  shared::logging::Level level() const override { return level_; }

  // Writes one entry as the configuration says, then carries out what the
  // level demands: "panic" (and "dpanic" in development) abort with status 2
  // and "fatal" exits with status 1, even when the entry was filtered out or
  // sampled away. A std::source_location with an empty file name counts as
  // an unknown caller.
  void Write(shared::logging::Level level, std::string_view message,
             const std::source_location& loc) override;

  // Synchronises every output and error output.
  void Sync() override;

 private:
  friend commons::Result<std::unique_ptr<Core>> Build(const LoggingConfig&, const BuildOptions&);
  Core(const LoggingConfig& config, Encoder encoder, std::vector<std::shared_ptr<Sink>> outputs,
       std::vector<std::shared_ptr<Sink>> error_outputs, std::function<commons::Time()> clock);

  void Emit(shared::logging::Level level, std::string_view message,
            const std::source_location& loc);
  void Report(std::string_view line);
  [[noreturn]] void Abort(std::string_view message, int status);

  shared::logging::Level level_;
  bool development_;
  bool add_caller_;
  std::optional<shared::logging::Level> stack_level_;  // none: no stack traces
  Encoder encoder_;
  CombinedSink output_;
  CombinedSink error_output_;
  std::function<commons::Time()> clock_;
  std::unique_ptr<Sampler> sampler_;
};

// Building the logger: the encoder, then the outputs, then the error
// outputs; any failure is returned with nothing left open.
commons::Result<std::unique_ptr<Core>> Build(const LoggingConfig& config,
                                             const BuildOptions& options = {});

}  // namespace shared::logging
