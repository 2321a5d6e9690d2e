// The user the agent will run as, for checking a configuration directory
// the way the kernel will judge that user: named with --user, else the
// User= of the installed service unit that runs the agent in that
// directory, else the directory's owner. The unit and the user database are
// read below a root directory (HOST_ROOT, else "/") so that tests can lay
// out their own; on "/" the system's user database is asked.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "commons/error.h"

namespace probectl {

struct AgentUser {
  std::string name;  // empty for a uid the user database does not know
  uid_t uid = 0;
  gid_t gid = 0;              // the primary group
  std::vector<gid_t> groups;  // every group it is in, the primary one first
  std::string source;         // why this user: "the User= of /lib/systemd/system/Probe.service"

  bool InGroup(gid_t g) const;
  // "probe (uid 4321)", "uid 4321" without a name.
  std::string Label() const;
};

// HOST_ROOT when set, else "/".
std::string HostRoot();

// NAME (or a decimal uid) as the user database below `root` has it: its
// primary group and every group that lists it. An unknown name fails with
// "no user NAME in /etc/passwd".
commons::Result<AgentUser> LookUpUser(const std::string& root, const std::string& name);

// What a systemd unit says about how it runs the agent.
struct UnitRun {
  std::string path;                 // as on the host: "/lib/systemd/system/Probe.service"
  std::optional<std::string> user;  // User=; none runs it as root
  std::optional<std::string> group;
  std::vector<std::string> supplementary_groups;
  // The configuration directory of its ExecStart=, resolved against its
  // WorkingDirectory=; none when the command line names it through a
  // variable, so that it cannot be told.
  std::optional<std::string> config_dir;
};

// The unit "Probe.service" as systemd would load it below `root`:
// /etc/systemd/system before /lib/systemd/system, then the drop-ins of
// Probe.service.d/ in both, by file name. None when neither is installed.
std::optional<UnitRun> ReadServiceUnit(const std::string& root);

// The user for checking `config_dir` (absolute and cleaned): `named` when
// given, else the unit's when a unit runs the agent in that directory, else
// the directory's owner. A user that cannot be found is an error that names
// where it came from.
commons::Result<AgentUser> ChooseAgentUser(const std::optional<std::string>& named,
                                           const std::string& config_dir);

}  // namespace probectl
