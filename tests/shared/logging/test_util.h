// Helpers for the logger's tests: files, lines, and a logger built into
// memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "example_config.h"
#include "shared/logging/core.h"

namespace logtest {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Splits at line feeds; a last piece without one is kept.
inline std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

inline std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(sep, start);
    parts.emplace_back(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// 2017-09-14T10:21:33.123456700+09:00.
inline commons::Time ExampleTime() { return commons::Time{1505352093, 123456700, 9 * 3600}; }

// A logger writing into memory, with a fixed clock unless one is given.
struct MemoryLogger {
  std::shared_ptr<shared::logging::MemorySink> out =
      std::make_shared<shared::logging::MemorySink>();
  std::shared_ptr<shared::logging::MemorySink> err =
      std::make_shared<shared::logging::MemorySink>();
  std::unique_ptr<shared::logging::Core> core;

  explicit MemoryLogger(const shared::logging::LoggingConfig& config,
                        std::function<commons::Time()> clock = ExampleTime) {
    shared::logging::BuildOptions options;
    options.output = out;
    options.error_output = err;
    options.clock = std::move(clock);
    auto built = shared::logging::Build(config, options);
    if (!built)
      ADD_FAILURE() << built.error().message();
    else
      core = std::move(*built);
  }
  std::vector<std::string> lines() const { return Lines(out->Contents()); }
};

// Installs a logger as the process-wide one for the life of the object.
class Installed {
 public:
  explicit Installed(std::unique_ptr<shared::logging::EntrySink> sink)
      : previous_(shared::logging::Install(std::move(sink))) {}
  ~Installed() { shared::logging::Install(std::move(previous_)); }

 private:
  std::unique_ptr<shared::logging::EntrySink> previous_;
};

}  // namespace logtest
