// The process-wide logger: turns disabled entries away and hands the rest to
// the installed sink.
#include "shared/logging/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "commons/fd.h"
#include "commons/journal_stream.h"
#include "shared/logging/core.h"

namespace shared::logging {
namespace {

std::atomic<EntrySink*> g_sink{nullptr};
// The installed sink's level beside it, so that a disabled entry is turned
// away without touching the sink; above every level while none is set up.
std::atomic<int> g_level{static_cast<int>(Level::kFatal) + 1};
Logger g_logger;

// The level is looked at before anything else is done, so that a disabled
// entry costs a few loads and compares.
inline void LogAt(Level level, std::string_view msg, const std::source_location& loc) {
  if (static_cast<int>(level) < g_level.load(std::memory_order_relaxed)) return;
  if (EntrySink* sink = g_sink.load(std::memory_order_acquire)) sink->Write(level, msg, loc);
}

}  // namespace

void Logger::Debug(std::string_view msg, std::source_location loc) {
  LogAt(Level::kDebug, msg, loc);
}
void Logger::Info(std::string_view msg, std::source_location loc) { LogAt(Level::kInfo, msg, loc); }
void Logger::Warn(std::string_view msg, std::source_location loc) { LogAt(Level::kWarn, msg, loc); }
void Logger::Error(std::string_view msg, std::source_location loc) {
  LogAt(Level::kError, msg, loc);
}

void Logger::DPanic(std::string_view msg, std::source_location loc) {
  if (EntrySink* sink = g_sink.load(std::memory_order_acquire))
    sink->Write(Level::kDPanic, msg, loc);
}

void Logger::Panic(std::string_view msg, std::source_location loc) {
  if (EntrySink* sink = g_sink.load(std::memory_order_acquire))
    sink->Write(Level::kPanic, msg, loc);
  // Without a logger there is nothing to write or flush.
  commons::WriteCriticalLine(msg);
  std::_Exit(2);
}

void Logger::Fatal(std::string_view msg, std::source_location loc) {
  if (EntrySink* sink = g_sink.load(std::memory_order_acquire))
    sink->Write(Level::kFatal, msg, loc);
  std::_Exit(1);
}

void Logger::Sync() {
  if (EntrySink* sink = g_sink.load(std::memory_order_acquire)) sink->Sync();
}

Logger& Log() { return g_logger; }

std::unique_ptr<EntrySink> Install(std::unique_ptr<EntrySink> sink) {
  g_level.store(sink ? static_cast<int>(sink->level()) : static_cast<int>(Level::kFatal) + 1,
                std::memory_order_relaxed);
  return std::unique_ptr<EntrySink>(g_sink.exchange(sink.release(), std::memory_order_acq_rel));
}

void Setup() {
  auto config = LoadLoggingConfig();
  if (!config) {
    commons::WriteCriticalLine(config.error().message());
    std::_Exit(2);
  }
  auto core = Build(*config);
  if (!core) {
    commons::WriteCriticalLine(core.error().message());
    std::_Exit(2);
  }
  // The logger lives until the process ends.
  (void)Install(std::move(*core)).release();
}

}  // namespace shared::logging
