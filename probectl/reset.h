// probectl reset: forgets the temporary key in noauthprobe.json with the
// agent's own save, so that the next start registers anew; for a key the
// server no longer knows.
#pragma once

#include <cstdio>

#include "config/agent_paths.h"
#include "probectl/command_line.h"

namespace probectl {

// Removes the temporary key from the noauthprobe.json at `paths` and the
// agent's note that the server refused it (rejected.json); a deny date and
// probe.json stay. Refuses (status 1) while an agent runs with
// paths.configDir, unless `force`.
int Reset(const config::AgentPaths& paths, bool force, std::FILE* out, std::FILE* err);

// Reset for options.config_dir, resolved as the agent resolves it. Status 0
// when the key was forgotten or none was there.
int RunReset(const Options& options, std::FILE* out, std::FILE* err);

}  // namespace probectl
