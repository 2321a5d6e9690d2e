// The command step: maps a command word to the service controller's operation
// and tells the entry point whether the agent is to run.
#include "main/daemon_handler.h"

namespace main_unit {

ManageResult daemonHandler::Manage(std::string_view daemonCommand, std::string_view configDir) {
  service::Outcome outcome;
  if (daemonCommand == "install") {
    outcome = Install({"-config-dir=" + std::string(configDir)});
  } else if (daemonCommand == "remove") {
    outcome = Remove();
  } else if (daemonCommand == "start") {
    outcome = Start();
  } else if (daemonCommand == "stop") {
    outcome = Stop();
  } else if (daemonCommand == "status") {
    outcome = Status();
  } else {
    return {true, "", std::nullopt};
  }
  return {false, std::move(outcome.text), std::move(outcome.error)};
}

}  // namespace main_unit
