// The service controller: installs, removes, starts, stops and reports the
// agent as a system service under systemd, System V init or upstart,
// whichever the host runs.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "main/service/command_runner.h"

namespace main_unit::service {

enum class Variant { kSystemd, kSysV, kUpstart };

// What an operation reports: a status text for the user and, when it
// failed, the error.
struct Outcome {
  std::string text;
  std::optional<commons::Error> error;

  bool ok() const { return !error.has_value(); }
};

// Where the controller touches the host.
struct Platform {
  // Every fixed absolute path (/etc/..., /run/..., /sbin/initctl,
  // /proc/self/exe) is taken under this directory.
  std::filesystem::path root = "/";
  // Runs id, systemctl, service, initctl's start, stop and status; the
  // system's runner when empty.
  std::shared_ptr<CommandRunner> runner;
  // The search path in which install looks for the program by the service
  // name; the process's own when empty.
  std::optional<std::string> search_path;
  // The directory that install records as the one the agent starts in; the
  // process's working directory when empty.
  std::optional<std::string> working_directory;
};

// Error texts that reach the user.
inline constexpr std::string_view kErrUnsupportedSystem = "Unsupported system";
inline constexpr std::string_view kErrNotRoot =
    "You must have root user privileges. Possibly using 'sudo' command should help";
inline constexpr std::string_view kErrAlreadyInstalled = "Service has already been installed";
inline constexpr std::string_view kErrNotInstalled = "Service is not installed";
inline constexpr std::string_view kErrAlreadyRunning = "Service is already running";
inline constexpr std::string_view kErrAlreadyStopped = "Service has already been stopped";

// The marks that end a status text.
inline constexpr std::string_view kSuccessMark = "\t\t\t\t\t[  \x1b[32mOK\x1b[0m  ]";
inline constexpr std::string_view kFailureMark = "\t\t\t\t\t[\x1b[31mFAILED\x1b[0m]";

class Service {
 public:
  // Picks the variant once: systemd when <root>/run/systemd/system exists,
  // else System V when <root>/sbin/initctl is missing, else upstart. Runs
  // of white space in `name` become "_", outer white space is dropped.
  static commons::Result<Service> New(std::string_view name, std::string_view description,
                                      std::vector<std::string> dependencies,
                                      Platform platform = {});

  Service(Service&&) noexcept;
  Service& operator=(Service&&) noexcept;
  ~Service();

  // Writes the definition file that runs this program with `arguments`,
  // started in the working directory of the install (absolute, cleaned).
  Outcome Install(const std::vector<std::string>& arguments);
  Outcome Remove();
  Outcome Start();
  Outcome Stop();
  Outcome Status();

  const std::string& name() const;
  Variant variant() const;
  // The definition file as seen on the host (not under the root).
  std::string DefinitionPath() const;

 private:
  struct Impl;
  explicit Service(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace main_unit::service
