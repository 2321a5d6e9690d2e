// Finding the agent processes that run with a configuration directory, from
// the process table under a proc root (HOST_PROC, else /proc), so that tests
// can lay out a table of their own.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace probectl {

struct AgentProcess {
  pid_t pid = 0;
  uid_t uid = 0;  // the owner of its entry: the user it runs as
  // Its configuration directory, absolute and cleaned; nothing when it cannot
  // be told (its working directory is hidden, or the option names a
  // variable of its environment).
  std::optional<std::string> config_dir;
};

// HOST_PROC when set, else "/proc".
std::string ProcRoot();

// Processes of the program "probe" that run the agent (no service command
// word in first place), with the configuration directory their command
// line gives, read as the agent reads it.
std::vector<AgentProcess> FindAgents(const std::string& proc_root);

// The config-dir option of an agent's command line `args` (the program
// first) as the agent's parser reads it: options up to the first argument
// that is not one, "--" ending them, the last one winning; "." without one.
std::string ConfigDirOption(const std::vector<std::string>& args);

// `path` with its links resolved, or `path` itself when it does not resolve.
std::string RealOrSame(const std::string& path);

// Those of `agents` that run with `config_dir` (absolute and cleaned), or
// might: links are followed on both sides, and a process whose directory
// cannot be told counts.
std::vector<AgentProcess> AgentsFor(const std::vector<AgentProcess>& agents,
                                    const std::string& config_dir);

// Why a word that rewrites the admission state must not run now: an agent
// process runs with `config_dir` (absolute and cleaned) and would write its
// own state over the change. The text names the directory and the process
// and says what to do: "an agent runs with DIR (process N); it would write
// its own state over the change: stop it first, or give --force".
std::optional<std::string> RunningAgentRefusal(const std::string& config_dir);

}  // namespace probectl
