// Undoing a denial: the document is read without the environment's
// overrides, so that only the deny date changes in what is written back.
#include "probectl/undeny.h"

#include <fmt/format.h>

#include <cstdlib>

#include "commons/time.h"
#include "config/describe_records.h"
#include "probectl/agents.h"
#include "probectl/document.h"
#include "probectl/state.h"
#include "shared/config/config.h"
#include "shared/config/util.h"

namespace probectl {
namespace {

// The variables that would deny the agent again at its next start.
std::string DenyVariable() {
  // Goes through the names in the order EnvNames gives them and returns the first that holds a
  // value. A variable set to the empty string counts as unset, so DenyDate="" gives no warning.
  for (const std::string& name :
       shared::config::EnvNames({shared::config::getENVPrefix("")}, "DenyDate")) {
    const char* value = std::getenv(name.c_str());
    if (value && *value) return name;
  }
  return "";
}

// Returns the exit status as well, so a caller can print the error and leave in one statement.
int Fail(std::FILE* err, const std::string& text) {
  std::fprintf(err, "probectl undeny: %s\n", text.c_str());
  return 1;
}

}  // namespace

int RunUndeny(const Options& options, std::FILE* out, std::FILE* err) {
  // Resolved before any path is built from it, so a directory that cannot be resolved ends with
  // status 1 and no document touched.
  auto dir = shared::config::ABSPathify(options.config_dir);
  if (!dir) return Fail(err, dir.error().message());
  return Undeny(config::AgentPathsIn(std::move(*dir)), options.force, out, err);
}

// Every check comes before the single Save, so a refusal, an unreadable document or a missing date
// returns with the file as it was.
int Undeny(const config::AgentPaths& paths, bool force, std::FILE* out, std::FILE* err) {
  const auto fail = [err](const std::string& text) { return Fail(err, text); };
  const std::string& path = paths.noAuthConfigPath;

  // The admission handler loads this document once and later saves its own copy, so a running
  // agent could write over an edit made beneath it.
  if (!force) {
    if (auto refusal = RunningAgentRefusal(paths.configDir)) return fail(*refusal);
  }

  if (Inspect(path).kind == FileKind::kMissing) {
    std::fprintf(out, "not denied: %s does not exist; nothing changed\n", path.c_str());
    return 0;
  }
  config::NoAuthProbeConfig state;
  if (auto st = DecodeDocument(shared::config::MakeTarget(state), path); !st) {
    return fail(fmt::format("{}: {}", path, st.error().message()));
  }
  const std::string variable = DenyVariable();
  const auto warn_variable = [&] {
    if (!variable.empty()) {
      std::fprintf(err,
                   "probectl undeny: warning: the environment variable %s still sets a deny date "
                   "for the agent\n",
                   variable.c_str());
    }
  };
  // Nothing is written back here, but the variable is still reported, since it can deny the agent
  // although the file does not.
  if (!state.DenyDate) {
    std::fprintf(out, "not denied: %s holds no deny date; nothing changed\n", path.c_str());
    warn_variable();
    return 0;
  }
  // Copied before the reset, because the closing message still prints it.
  const commons::Time denied = *state.DenyDate;
  state.DenyDate.reset();
  if (auto st = shared::config::Save(state, path, true); !st) {
    return fail(fmt::format("{}: {}", path, st.error().message()));
  }
  // Follows the agent's own choice at start: without a deny date, a missing or empty key leads to
  // registration, any other key to a reconnection.
  std::string kept = "no temporary key, so the next start registers anew";
  if (state.TempKey && !state.TempKey->empty()) {
    kept = fmt::format("kept the temporary key {}, so the next start asks the server again",
                       ShortKey(*state.TempKey));
  }
  std::fprintf(out, "removed the denial of %s from %s; %s\n", commons::FormatPlain(denied).c_str(),
               path.c_str(), kept.c_str());
  warn_variable();
  return 0;
}

}  // namespace probectl
