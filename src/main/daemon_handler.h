// The command step: hands a service command word to the service
// controller and reports what it did.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "main/service/service.h"

namespace main_unit {

// The service the agent installs itself as.
inline constexpr std::string_view kServiceName = "Probe";
inline constexpr std::string_view kServiceDescription = "Probe Service of Nimbrel";
inline std::vector<std::string> ServiceDependencies() { return {}; }

// What Manage reports. `proceed` is true when no service command was given
// and the agent is to run; otherwise the command's status text and, when
// it failed, its error.
struct ManageResult {
  bool proceed = true;
  std::string status;
  std::optional<commons::Error> error;
};

class daemonHandler {
 public:
  explicit daemonHandler(service::Service service) : service_(std::move(service)) {}

  // Carries out `daemonCommand` ("install", "remove", "start", "stop",
  // "status"); any other word, the empty one included, is no command.
  // Install passes "-config-dir=" followed by `configDir` as typed.
  ManageResult Manage(std::string_view daemonCommand, std::string_view configDir);

  service::Outcome Install(const std::vector<std::string>& arguments) {
    return service_.Install(arguments);
  }
  service::Outcome Remove() { return service_.Remove(); }
  service::Outcome Start() { return service_.Start(); }
  service::Outcome Stop() { return service_.Stop(); }
  service::Outcome Status() { return service_.Status(); }

 private:
  service::Service service_;
};

}  // namespace main_unit
