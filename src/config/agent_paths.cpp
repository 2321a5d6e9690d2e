// The documents' paths, joined by path rules onto the configuration
// directory.
#include "config/agent_paths.h"

#include "commons/path.h"

namespace config {

AgentPaths AgentPathsIn(std::string config_dir) {
  AgentPaths paths;
  paths.config_path = commons::JoinPath(config_dir, kConfigFileName);
  paths.noAuthConfigPath = commons::JoinPath(config_dir, kNoAuthProbeFileName);
  paths.probeConfigPath = commons::JoinPath(config_dir, kProbeFileName);
  paths.rejected_key_path = commons::JoinPath(config_dir, kRejectedKeyFileName);
  paths.configDir = std::move(config_dir);
  return paths;
}

}  // namespace config
