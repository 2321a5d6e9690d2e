// Where the agent keeps its documents: the file names of config.json,
// noauthprobe.json, probe.json and rejected.json, and their paths in the configuration
// directory, formed once from the resolved directory and handed to every
// unit that reads or writes them.
#pragma once

#include <string>
#include <string_view>

namespace config {

inline constexpr std::string_view kConfigFileName = "config.json";
inline constexpr std::string_view kNoAuthProbeFileName = "noauthprobe.json";
inline constexpr std::string_view kProbeFileName = "probe.json";
inline constexpr std::string_view kRejectedKeyFileName = "rejected.json";

// A plain value: copy it freely, from any thread.
struct AgentPaths {
  std::string configDir;          // absolute and cleaned, as ABSPathify gives it
  std::string config_path;        // config.json in configDir, the second of its load's candidates
  std::string noAuthConfigPath;   // noauthprobe.json in configDir
  std::string probeConfigPath;    // probe.json in configDir
  std::string rejected_key_path;  // rejected.json in configDir
};

// The paths in `config_dir`, which the caller has resolved; nothing here
// touches the file system.
AgentPaths AgentPathsIn(std::string config_dir);

}  // namespace config
