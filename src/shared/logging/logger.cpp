#include "shared/logging/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "commons/fd.h"
#include "shared/logging/capture.h"
#include "shared/logging/core.h"

namespace shared::logging {
namespace {

std::atomic<Core*> g_core{nullptr};
// The installed logger's level beside it, so that a disabled entry is turned
// away without touching the logger; above every level while none is set up.
std::atomic<int> g_level{static_cast<int>(Level::kFatal) + 1};
Logger g_logger;

void WriteStderr(std::string text) {
  text += '\n';
  commons::WriteAll(STDERR_FILENO, text);
}

// The level is looked at before anything else is done, so that a disabled
// entry costs a few loads and compares.
inline void LogAt(Level level, std::string_view name, std::string_view msg,
                  const std::source_location& loc) {
  RecordCaptured(name, msg);
  if (static_cast<int>(level) < g_level.load(std::memory_order_relaxed)) return;
  Core* core = g_core.load(std::memory_order_acquire);
  if (core != nullptr && core->Enabled(level)) core->Write(level, msg, loc);
}

}  // namespace

void Logger::Debug(std::string_view msg, std::source_location loc) {
  LogAt(Level::kDebug, "debug", msg, loc);
}
void Logger::Info(std::string_view msg, std::source_location loc) {
  LogAt(Level::kInfo, "info", msg, loc);
}
void Logger::Warn(std::string_view msg, std::source_location loc) {
  LogAt(Level::kWarn, "warn", msg, loc);
}
void Logger::Error(std::string_view msg, std::source_location loc) {
  LogAt(Level::kError, "error", msg, loc);
}

void Logger::DPanic(std::string_view msg, std::source_location loc) {
  RecordCaptured("dpanic", msg);
  if (Core* core = g_core.load(std::memory_order_acquire)) core->Write(Level::kDPanic, msg, loc);
}

void Logger::Panic(std::string_view msg, std::source_location loc) {
  RecordCaptured("panic", msg);
  if (Core* core = g_core.load(std::memory_order_acquire)) core->Write(Level::kPanic, msg, loc);
  // Without a logger there is nothing to write or flush.
  WriteStderr(std::string(msg));
  std::_Exit(2);
}

void Logger::Fatal(std::string_view msg, std::source_location loc) {
  RecordCaptured("fatal", msg);
  if (Core* core = g_core.load(std::memory_order_acquire)) core->Write(Level::kFatal, msg, loc);
  std::_Exit(1);
}

void Logger::Sync() {
  if (Core* core = g_core.load(std::memory_order_acquire)) core->Sync();
}

Logger& Log() { return g_logger; }

std::unique_ptr<Core> Install(std::unique_ptr<Core> core) {
  g_level.store(core ? static_cast<int>(core->level()) : static_cast<int>(Level::kFatal) + 1,
                std::memory_order_relaxed);
  return std::unique_ptr<Core>(g_core.exchange(core.release(), std::memory_order_acq_rel));
}

void Setup() {
  auto config = LoadLoggingConfig();
  if (!config) {
    WriteStderr(config.error().message());
    std::_Exit(2);
  }
  auto core = Build(*config);
  if (!core) {
    WriteStderr(core.error().message());
    std::_Exit(2);
  }
  // The logger lives until the process ends.
  (void)Install(std::move(*core)).release();
}

}  // namespace shared::logging
