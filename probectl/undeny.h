// probectl undeny: removes the deny date from noauthprobe.json with the
// agent's own save, keeping the temporary key.
#pragma once

#include <cstdio>

#include "probectl/command_line.h"

namespace probectl {

// Refuses (status 1) while an agent runs with the directory, unless
// options.force. Status 0 when the date was removed or none was there.
int RunUndeny(const Options& options, std::FILE* out, std::FILE* err);

}  // namespace probectl
