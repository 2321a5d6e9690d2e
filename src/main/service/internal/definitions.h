// The three texts that tell an init system how to run the agent: a systemd
// unit, a System V init script and an upstart job.
#pragma once

#include <string>
#include <vector>

#include "commons/error.h"

namespace main_unit::service::internal {

struct DefinitionFields {
  std::string name;
  std::string description;
  std::vector<std::string> dependencies;  // systemd only
  std::string path;                       // the program to run
  std::vector<std::string> arguments;
  std::string working_directory;  // absolute; where the program starts
};

// The values land in files that root's init system interprets (a unit
// file, a shell script), so they must not be able to change what it runs.
// The error names the first field and value that would. Ordinary values
// are written byte for byte. The working directory must be absolute.
commons::Status CheckDefinitionFields(const DefinitionFields& fields);

// Render without checking: callers run CheckDefinitionFields first.
std::string SystemdUnit(const DefinitionFields& fields);
std::string SysVScript(const DefinitionFields& fields);
std::string UpstartJob(const DefinitionFields& fields);

}  // namespace main_unit::service::internal
