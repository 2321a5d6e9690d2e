// Forgetting the stored key: the document is read without the environment's
// overrides, so that only the key goes from what is written back.
#include "probectl/reset.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "commons/time.h"
#include "config/describe_records.h"
#include "probectl/agents.h"
#include "probectl/document.h"
#include "probectl/state.h"
#include "shared/config/config.h"

namespace probectl {
namespace {

// Returns the failure status itself, so that a caller can report and leave in one statement.
int Fail(std::FILE* err, const std::string& text) {
  std::fprintf(err, "probectl reset: %s\n", text.c_str());
  return 1;
}

}  // namespace

int RunReset(const Options& options, std::FILE* out, std::FILE* err) {
  auto dir = shared::config::ABSPathify(options.config_dir);
  if (!dir) return Fail(err, dir.error().message());
  return Reset(config::AgentPathsIn(std::move(*dir)), options.force, out, err);
}

int Reset(const config::AgentPaths& paths, bool force, std::FILE* out, std::FILE* err) {
  const std::string& path = paths.noAuthConfigPath;
  // The check comes before anything is read or removed, so a refusal leaves both the document and
  // the note as they were.
  if (!force) {
    if (auto refusal = RunningAgentRefusal(paths.configDir)) return Fail(err, *refusal);
  }
  config::NoAuthProbeConfig state;
  // A missing document leaves `state` empty, which later counts as having no key. Anything else at
  // the path goes to DecodeDocument, so a directory ends in an error instead of passing for an
  // absent file.
  if (Inspect(path).kind != FileKind::kMissing) {
    if (auto st = DecodeDocument(shared::config::MakeTarget(state), path); !st) {
      return Fail(err, fmt::format("{}: {}", path, st.error().message()));
    }
  }
  // The note speaks of the key that goes: it goes with it.
  if (::unlink(paths.rejected_key_path.c_str()) != 0 && errno != ENOENT) {
    // A note that is not there is no failure, which also lets a second run get past this point.
    // Any other error ends the run before the save, with the key still in the document.
    return Fail(err, fmt::format("{}: cannot be removed: {}", paths.rejected_key_path,
                                 std::strerror(errno)));
  }
  // The test is for presence, not content: a stored empty key gets past it, is removed and is
  // reported as "(empty)".
  if (!state.TempKey) {
    std::fprintf(out, "no temporary key: %s holds none; nothing changed\n", path.c_str());
    return 0;
  }
  // Copied before the reset, because the closing message still has to show it.
  const std::string forgotten = *state.TempKey;
  state.TempKey.reset();
  if (auto st = shared::config::Save(state, path, true); !st) {
    return Fail(err, fmt::format("{}: {}", path, st.error().message()));
  }
  std::string next = "the next start registers anew";
  if (state.DenyDate) {
    next = fmt::format(
        "the deny date of {} stays, so the agent still refuses to start (\"probectl undeny\" "
        "removes it); then it registers anew",
        commons::FormatPlain(*state.DenyDate));
  }
  std::fprintf(out, "forgot the temporary key %s in %s; %s\n",
               forgotten.empty() ? "(empty)" : ShortKey(forgotten).c_str(), path.c_str(),
               next.c_str());
  return 0;
}

}  // namespace probectl
