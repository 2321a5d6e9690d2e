// probectl undeny: removes the deny date from noauthprobe.json with the
// agent's own save, keeping the temporary key.
#pragma once

#include <cstdio>

#include "config/agent_paths.h"
#include "probectl/command_line.h"

namespace probectl {

// Removes the deny date from the noauthprobe.json at `paths`; refuses
// (status 1) while an agent runs with paths.configDir, unless `force`.
int Undeny(const config::AgentPaths& paths, bool force, std::FILE* out, std::FILE* err);

// Undeny for options.config_dir, resolved as the agent resolves it. Status 0
// when the date was removed or none was there.
int RunUndeny(const Options& options, std::FILE* out, std::FILE* err);

}  // namespace probectl
