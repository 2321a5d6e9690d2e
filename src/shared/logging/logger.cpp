// Minimal logger: plain lines on standard error until the configurable
// logger replaces this inside.
#include "shared/logging/logger.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "shared/logging/capture.h"

namespace shared::logging {
namespace {

std::mutex g_write_mu;

void Write(std::string_view level, std::string_view msg) {
  RecordCaptured(level, msg);
  std::string line;
  line.reserve(level.size() + msg.size() + 2);
  line.append(level).append("\t").append(msg).append("\n");
  std::lock_guard lock(g_write_mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void Logger::Debug(std::string_view msg, std::source_location) { Write("debug", msg); }
void Logger::Info(std::string_view msg, std::source_location) { Write("info", msg); }
void Logger::Error(std::string_view msg, std::source_location) { Write("error", msg); }

void Logger::Panic(std::string_view msg, std::source_location) {
  Write("panic", msg);
  Sync();
  std::string line(msg);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(2);
}

void Logger::Sync() { std::fflush(stderr); }

Logger& Log() {
  static Logger logger;
  return logger;
}

void Setup() {}

}  // namespace shared::logging
