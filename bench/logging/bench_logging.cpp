// One debug entry with the example encoder settings to a discarding output;
// an entry below the level; the same line through spdlog's pattern
// formatter into a sink that formats and drops.
#include <benchmark/benchmark.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <source_location>

#include "example_config.h"
#include "shared/logging/core.h"
#include "shared/logging/logger.h"

namespace {

using shared::logging::Level;

void InstallDiscarding(Level level) {
  shared::logging::BuildOptions options;
  options.output = std::make_shared<shared::logging::DiscardSink>();
  options.error_output = std::make_shared<shared::logging::DiscardSink>();
  auto core = shared::logging::Build(logtest::ExampleConfig(level), options);
  if (!core) std::abort();
  // Replaced cores stay alive: the benchmark never logs through them again,
  // and freeing them is not what is measured.
  (void)shared::logging::Install(std::move(*core)).release();
}

void BM_DebugEntryJson(benchmark::State& state) {
  InstallDiscarding(Level::kDebug);
  auto& log = shared::logging::Log();
  for (auto _ : state) log.Debug("Probe: config path[/etc/probe]");
}
BENCHMARK(BM_DebugEntryJson);

void BM_EntryBelowLevel(benchmark::State& state) {
  InstallDiscarding(Level::kInfo);
  auto& log = shared::logging::Log();
  for (auto _ : state) log.Debug("Probe: config path[/etc/probe]");
}
BENCHMARK(BM_EntryBelowLevel);

// An error entry carries the stack trace: the price of a failure report.
void BM_ErrorEntryWithStack(benchmark::State& state) {
  InstallDiscarding(Level::kDebug);
  auto& log = shared::logging::Log();
  for (auto _ : state) log.Error("Probe: status[] error: boom");
}
// Wall time: the naming happens in another process.
BENCHMARK(BM_ErrorEntryWithStack)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Formats every entry like a real sink would, then drops it.
class FormattingNullSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    benchmark::DoNotOptimize(buf.data());
  }
  void flush_() override {}
};

void BM_SpdlogSameLine(benchmark::State& state) {
  auto sink = std::make_shared<FormattingNullSink>();
  spdlog::logger logger("bench", sink);
  logger.set_level(spdlog::level::debug);
  // Time, level, caller and message, in the same JSON shape.
  logger.set_formatter(std::make_unique<spdlog::pattern_formatter>(
      R"({"level":"%^%L%$","ts":"%Y-%m-%dT%H:%M:%S.%e%z","caller":"%g:%#","msg":"%v"})"));
  for (auto _ : state) {
    const auto loc = std::source_location::current();
    logger.log(
        spdlog::source_loc{loc.file_name(), static_cast<int>(loc.line()), loc.function_name()},
        spdlog::level::debug, "Probe: config path[/etc/probe]");
  }
}
BENCHMARK(BM_SpdlogSameLine);

}  // namespace

BENCHMARK_MAIN();
