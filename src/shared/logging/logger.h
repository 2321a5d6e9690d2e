// The process-wide logger. Every component logs plain, already formatted
// messages through it. Setup() builds it before anything else runs; until
// then nothing is written (a panic still ends the process).
#pragma once

#include <source_location>
#include <string_view>

namespace shared::logging {

class Logger {
 public:
  void Debug(std::string_view msg, std::source_location loc = std::source_location::current());
  void Info(std::string_view msg, std::source_location loc = std::source_location::current());
  void Warn(std::string_view msg, std::source_location loc = std::source_location::current());
  void Error(std::string_view msg, std::source_location loc = std::source_location::current());
  // Aborts like Panic in development, else only writes.
  void DPanic(std::string_view msg, std::source_location loc = std::source_location::current());
  // Writes the entry, flushes, writes the message to standard error and ends
  // the process with status 2.
  [[noreturn]] void Panic(std::string_view msg,
                          std::source_location loc = std::source_location::current());
  // Writes the entry, flushes and ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view msg,
                          std::source_location loc = std::source_location::current());
  // Flushes every output.
  void Sync();
};

// The process-wide logger.
Logger& Log();

// Builds the process-wide logger from logging.json and the environment. On
// failure writes the error to standard error and ends the process with
// status 2.
void Setup();

}  // namespace shared::logging
