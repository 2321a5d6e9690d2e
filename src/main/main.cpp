// The agent's entry point: command line, banner, configuration, then either
// one service command or the run until a termination signal.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "commons/edge.h"
#include "commons/fd.h"
#include "commons/journal_stream.h"
#include "commons/memory.h"
#include "config/agent_paths.h"
#include "config/config.h"
#include "config/describe_records.h"
#include "main/banner.h"
#include "main/command_line.h"
#include "main/daemon_handler.h"
#include "main/lifecycle.h"
#include "main/liveness.h"
#include "main/notifier.h"
#include "main/round_story.h"
#include "main/watchdog.h"
#include "probe/probe.h"
#include "shared/config/config.h"
#include "shared/logging/logger.h"

namespace {

namespace logging = shared::logging;

// A made handler as the lifecycle holds it.
template <class H>
commons::Result<std::shared_ptr<commons::Handler>> AsHandler(
    commons::Result<std::shared_ptr<H>> made) {
  if (!made) return commons::Fail(made.error());
  return std::shared_ptr<commons::Handler>(std::move(*made));
}

[[noreturn]] void Run(const main_unit::CommandLine& command_line,
                      const main_unit::NotifySettings& notify) {
  main_unit::PrintBanner(STDOUT_FILENO);

  auto config_dir = shared::config::ABSPathify(command_line.configDir);
  if (!config_dir) {
    logging::Log().Panic(
        fmt::format("Probe: config path[{}] is not valid", command_line.configDir));
  }
  logging::Log().Debug(fmt::format("Probe: config path[{}]", *config_dir));
  // Every unit below gets its paths from here.
  const config::AgentPaths paths = config::AgentPathsIn(std::move(*config_dir));

  auto loader = shared::config::New();
  // Resolved already: the loader's own resolution only cleans it again.
  (void)loader->SetConfigPath(paths.configDir);
  if (auto loaded = loader->Load(config::Config, {std::string(config::kConfigFileName)}); !loaded) {
    logging::Log().Panic(
        fmt::format("Probe: config is not valid error[{}]", loaded.error().message()));
  }
  const auto reconnect = main_unit::ReconnectSettingsOf(config::Config.Central.Reconnect);
  if (!reconnect) {
    logging::Log().Panic(
        fmt::format("Probe: config is not valid error[{}]", reconnect.error().message()));
  }
  const auto liveness = main_unit::LivenessOf(config::Config.Central.Keepalive);
  if (!liveness) {
    logging::Log().Panic(
        fmt::format("Probe: config is not valid error[{}]", liveness.error().message()));
  }

  auto service = main_unit::service::Service::New(
      main_unit::kServiceName, main_unit::kServiceDescription, main_unit::ServiceDependencies());
  if (!service) logging::Log().Panic(fmt::format("Probe: {}", service.error().message()));
  main_unit::daemonHandler daemon(std::move(*service));
  // Install writes the option as the user typed it; the service resolves it
  // when it starts.
  const auto managed = daemon.Manage(command_line.daemonCommand, command_line.configDir);
  if (managed.error) {
    logging::Log().Error(
        fmt::format("Probe: status[{}] error: {}", managed.status, managed.error->message()));
    std::_Exit(1);
  }
  if (!managed.proceed) {
    logging::Log().Info(fmt::format("Probe: status[{}]", managed.status));
    std::_Exit(0);
  }

  // The handlers get what they need of Config here; nothing below reads it.
  const auth::Settings admission_settings{.central_url = config::Config.Central.URL,
                                          .api_key = config::Config.Domain.APIKey,
                                          .liveness = *liveness};
  const probe::Settings probe_settings{.central_url = config::Config.Central.URL,
                                       .liveness = *liveness};

  // The one place that decides whether the log tells each change of the
  // round's state: for an agent that reconnects (or otherwise keeps its
  // links alive), whose log would otherwise show only what failed. With it
  // off the lines stay those of every earlier version.
  const bool story_in_log = reconnect->enabled || liveness->keepalive.has_value();
  // These live until the process ends: the handlers' hooks report to them.
  // Without NOTIFY_SOCKET there is no notifier and no watchdog.
  const std::unique_ptr<main_unit::Notifier> notifier = main_unit::NotifierFor(notify.socket);
  std::unique_ptr<main_unit::Watchdog> watchdog;
  if (notifier && notify.watchdog) {
    watchdog = std::make_unique<main_unit::Watchdog>(*notifier, *notify.watchdog);
  }
  auto story = std::make_unique<main_unit::RoundStory>(
      main_unit::RoundStory::Outputs{.info_lines = story_in_log, .notifier = notifier.get()});
  auto reconnection = std::make_shared<main_unit::Reconnection>(*reconnect, story.get());
  auto admission = auth::New(paths, admission_settings, reconnection->Hooks());
  if (!admission) {
    logging::Log().Error(fmt::format("Auth: error: {}", admission.error().message()));
    std::_Exit(1);
  }

  // Never destroyed: the process ends below without unwinding this frame,
  // and the slot keeps the handlers that never-closed connections use.
  main_unit::HandlerSlot slot;
  slot.Set(std::move(*admission));  // the slot alone holds it: a later round may end it
  main_unit::BlockTerminationSignals();
  main_unit::Road road{
      .admission =
          [paths, admission_settings](const commons::RoundHooks& hooks) {
            return AsHandler(auth::New(paths, admission_settings, hooks));
          },
      .probe =
          [paths, probe_settings](const commons::RoundHooks& hooks) {
            return AsHandler(probe::New(paths, probe_settings, hooks));
          },
  };
  main_unit::RunAgent(slot, reconnection, std::move(road), {.watchdog = watchdog.get()});

  logging::Log().Sync();
  std::fflush(stdout);
  // Other tasks may still run: end without running static destructors.
  std::_Exit(0);
}

}  // namespace

// Everything main does, inside the edge that catches what it throws.
[[noreturn]] static void Start(int argc, char** argv) {
  // A log output or a child whose reader went away is an error of that
  // write, never the end of the agent. Children get the default back.
  ::signal(SIGPIPE, SIG_IGN);
  // Taken before anything runs a program or starts a thread.
  const main_unit::NotifySettings notify = main_unit::TakeNotifySettings();
  commons::SeparateLargeAllocations();
  commons::UseOneHeap();
  logging::Setup();
  const std::vector<std::string> args(argv, argv + argc);
  const auto command_line = main_unit::ParseCommandLine(args, stdout, stderr);
  if (!command_line) std::_Exit(2);
  Run(*command_line, notify);
}

int main(int argc, char** argv) {
  // An exception on the main task (a failed allocation) is a clear line and
  // the status of a start that cannot go on, never an abort.
  const auto ended = commons::AtEdge(
      [&] { Start(argc, argv); },
      [](const commons::Error& e) { logging::Log().Panic("Probe: " + e.message()); });
  // Only when not even the panic line could be made.
  const std::string_view message = ended ? std::string_view() : ended.error().message();
  // Written piece by piece: nothing here may need memory.
  if (commons::IsJournalStream(STDERR_FILENO)) {
    (void)commons::WriteAll(STDERR_FILENO, commons::kPriorityCritical);
  }
  (void)commons::WriteAll(STDERR_FILENO, "Probe: ");
  (void)commons::WriteAll(STDERR_FILENO, message);
  (void)commons::WriteAll(STDERR_FILENO, "\n");
  std::_Exit(2);
}
