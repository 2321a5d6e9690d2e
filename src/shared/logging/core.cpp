// The logger's core: stamps, samples, encodes and writes each entry, then
// carries out what its level demands (panic and fatal end the process).
#include "shared/logging/core.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "commons/fd.h"
#include "commons/journal_stream.h"
#include "shared/logging/internal/stack.h"

namespace shared::logging {
namespace {

// The zone offset changes only on whole seconds, so one look-up per second
// and thread is enough (localtime_r takes a process-wide lock).
int32_t LocalOffset(time_t seconds) {
  thread_local time_t cached_second = -1;
  thread_local int32_t cached_offset = 0;
  if (seconds != cached_second) {
    tm parts{};
    localtime_r(&seconds, &parts);
    cached_offset = static_cast<int32_t>(parts.tm_gmtoff);
    cached_second = seconds;
  }
  return cached_offset;
}

commons::Time Now(bool with_offset) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return commons::Time{ts.tv_sec, static_cast<int32_t>(ts.tv_nsec),
                       with_offset ? LocalOffset(ts.tv_sec) : 0};
}

// Entries are encoded into a buffer of the writing thread's own; one that
// grew for a huge entry is given back.
constexpr size_t kKeptBuffer = size_t{64} * 1024;

}  // namespace

Core::Core(const LoggingConfig& config, Encoder encoder, std::vector<std::shared_ptr<Sink>> outputs,
           std::vector<std::shared_ptr<Sink>> error_outputs, std::function<commons::Time()> clock)
    : level_(config.Level),
      development_(config.Development),
      add_caller_(!config.DisableCaller),
      encoder_(std::move(encoder)),
      output_(std::move(outputs)),
      error_output_(std::move(error_outputs)),
      clock_(std::move(clock)) {
  // Without a key the trace has nowhere to go; capturing it anyway would
  // load the symbol tables (tens of MiB) for nothing.
  if (!config.DisableStacktrace && !config.EncoderConfig.StacktraceKey.empty()) {
    stack_level_ = config.Development ? Level::kWarn : Level::kError;
  }
  if (config.Sampling)
    sampler_ = std::make_unique<Sampler>(config.Sampling->Initial, config.Sampling->Thereafter);
}

void Core::Write(Level level, std::string_view message, const std::source_location& loc) {
  if (Enabled(level)) Emit(level, message, loc);
  if (level == Level::kPanic || (level == Level::kDPanic && development_)) Abort(message, 2);
  if (level == Level::kFatal) Abort({}, 1);
}

void Core::Emit(Level level, std::string_view message, const std::source_location& loc) {
  const commons::Time now = clock_ ? clock_() : Now(encoder_.needs_offset());
  if (sampler_ && !sampler_->Keep(level, message, commons::UnixNanos(now))) return;

  Entry entry;
  entry.level = level;
  entry.time = now;
  entry.message = message;
  entry.with_caller = add_caller_;
  if (add_caller_) {
    const char* file = loc.file_name();
    if (file != nullptr && file[0] != '\0') {
      entry.caller_file = file;
      entry.caller_line = loc.line();
    } else {
      Report(FormatReportTime(now.seconds, now.nanos, true) +
             " Logger.check error: failed to get caller\n");
    }
  }
  std::string stack;
  if (stack_level_ && level >= *stack_level_) {
    stack = internal::CaptureStack();
    entry.stack = stack;
  }

  thread_local std::string line;
  line.clear();
  encoder_.Encode(entry, line);
  commons::Status status = output_.Write(level, line);
  if (line.capacity() > kKeptBuffer) std::string().swap(line);
  if (status && level >= Level::kDPanic) status = output_.Sync();
  if (!status) {
    const commons::Time t = Now(false);
    Report(FormatReportTime(t.seconds, t.nanos, false) +
           " write error: " + status.error().message() + "\n");
  }
}

void Core::Report(std::string_view line) {
  (void)error_output_.Write(Level::kError, line);
  // Other reports are lost with the failing write; this one at least stays.
  (void)error_output_.Sync();
}

void Core::Sync() {
  (void)output_.Sync();
  (void)error_output_.Sync();
}

void Core::Abort(std::string_view message, int status) {
  Sync();
  if (status == 2) commons::WriteCriticalLine(message);
  std::_Exit(status);
}

commons::Result<std::unique_ptr<Core>> Build(const LoggingConfig& config,
                                             const BuildOptions& options) {
  auto encoder = Encoder::Make(config);
  if (!encoder) return commons::Fail(encoder.error());

  std::vector<std::shared_ptr<Sink>> outputs, error_outputs;
  if (options.output) {
    outputs.push_back(options.output);
  } else {
    auto opened = OpenSinks(config.OutputPaths);
    if (!opened) return commons::Fail(opened.error());
    for (auto& sink : *opened) outputs.push_back(std::move(sink));
  }
  if (options.error_output) {
    error_outputs.push_back(options.error_output);
  } else {
    // A failure here closes the outputs opened above with them.
    auto opened = OpenSinks(config.ErrorOutputPaths);
    if (!opened) return commons::Fail(opened.error());
    for (auto& sink : *opened) error_outputs.push_back(std::move(sink));
  }
  return std::unique_ptr<Core>(new Core(config, std::move(*encoder), std::move(outputs),
                                        std::move(error_outputs), options.clock));
}

}  // namespace shared::logging
