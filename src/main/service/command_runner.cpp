// The service controller's front end to the process runner: its calls as
// program and argument words, its failures in the controller's texts.
#include "main/service/command_runner.h"

#include <fmt/format.h>

#include "commons/context.h"
#include "commons/process.h"

namespace main_unit::service {
namespace {

// More output than any status report; the rest is read and dropped so the
// program never blocks on a full pipe.
constexpr std::size_t kOutputLimit = 1 << 20;

std::string Describe(std::string_view program, const std::vector<std::string>& args) {
  std::string text(program);
  for (const auto& a : args) text.append(" ").append(a);
  return text;
}

class SystemRunner final : public CommandRunner {
 public:
  explicit SystemRunner(std::chrono::milliseconds limit) : limit_(limit) {}

  commons::Result<CommandOutput> Run(std::string_view program,
                                     const std::vector<std::string>& args) override {
    const std::string described = Describe(program, args);
    auto found = commons::LookPath(program, commons::SearchPath());
    if (!found) {
      return commons::Fail(
          fmt::format("command [{}] failed: {} not found in the search path", described, program));
    }
    auto run = commons::RunProcess({
        .path = *found,
        .name = std::string(program),
        .args = args,
        .errors = commons::ErrorStream::kSeparate,
        .output_limit = kOutputLimit,
        .time_limit = limit_,
    });
    if (!run) {
      if (run.error().Is(commons::ErrCannotStart())) {
        return commons::Fail(
            fmt::format("command [{}] failed: {}", described, run.error().message()));
      }
      if (run.error().Is(commons::ErrDeadlineExceeded())) {
        return commons::Fail(fmt::format("command [{}] failed: did not end within {} ms", described,
                                         limit_.count()));
      }
      return commons::Fail(run.error());
    }
    CommandOutput result;
    result.exit_status = run->signal != 0 ? 128 + run->signal : run->exit_status;
    result.output = std::move(run->output);
    result.errors = std::move(run->errors);
    return result;
  }

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<CommandRunner> NewSystemRunner(std::chrono::milliseconds limit) {
  return std::make_shared<SystemRunner>(limit);
}

}  // namespace main_unit::service
