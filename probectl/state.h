// probectl state: the admission state of the agent of a configuration
// directory, read from noauthprobe.json and probe.json as the agent reads
// them at its start.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "config/agent_paths.h"
#include "config/describe_records.h"
#include "probectl/command_line.h"

namespace probectl {

enum class Admission { kUnregistered, kWaiting, kAccepted, kDenied, kRejected, kUnknown };

struct AdmissionState {
  Admission admission = Admission::kUnknown;
  std::string config_dir;  // absolute and cleaned
  std::string noauth_path, probe_path;
  config::NoAuthProbeConfig noauth;
  config::ProbeConfig probe;
  // For kRejected: the agent's note that the server refused the stored key.
  std::optional<config::RejectedKeyConfig> rejection;
  std::string error;  // for kUnknown: what could not be read, with its path
};

// Reads both documents at `paths`, and the agent's note of a refused key:
// the deny date wins, then a refusal of the stored key (a note that names
// another key, or that cannot be read, is no refusal); then without a
// temporary key (an empty one counts as none, as at the agent's start) the
// next start registers, whatever probe.json holds; with one, the probe
// identifier tells an accepted agent from a waiting one.
AdmissionState ReadAdmission(const config::AgentPaths& paths);

// The temporary key shortened for showing: its first characters and "...".
std::string ShortKey(const std::string& key);

// Prints the state (text or JSON) and returns the exit status: 0 accepted,
// 1 waiting, 2 denied, 3 never registered, unknown or unreadable, 4 the
// stored key refused by the server.
int RunState(const Options& options, std::FILE* out);

}  // namespace probectl
