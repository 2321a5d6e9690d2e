// The refused key's log line, told once per process, and its note beside
// the admission state.
#include "auth/refused_key.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "commons/mask_key.h"
#include "commons/time.h"
#include "config/describe_records.h"
#include "shared/config/config.h"
#include "shared/config/util.h"
#include "shared/logging/logger.h"

namespace auth {
namespace {

// True the first time it is asked about `what` in this process.
bool FirstTime(const std::string& what) {
  static std::mutex mu;
  static std::set<std::string> told;
  std::lock_guard lock(mu);
  return told.insert(what).second;
}

}  // namespace

bool RefusesTheKey(int http_status) { return http_status == 401 || http_status == 403; }

void NoteRefusedKey(const config::AgentPaths& paths, const std::string& key, int http_status) {
  const std::string masked = commons::MaskKey(key);
  const bool tell = FirstTime(paths.rejected_key_path + '\n' + key);
  if (tell) {
    shared::logging::Log().Error(
        fmt::format("Auth: the server does not know the stored key[{}] (HTTP {}): run "
                    "`probectl reset` to register anew",
                    masked, http_status));
  }
  // Read as it was written: the environment's overrides are no part of it.
  config::RejectedKeyConfig note;
  if (shared::config::Exists(paths.rejected_key_path) &&
      shared::config::unmarshalFile(shared::config::MakeTarget(note), paths.rejected_key_path) &&
      note.Key == masked && note.Status == http_status) {
    return;
  }
  note = config::RejectedKeyConfig{masked, http_status, commons::Time::Now()};
  if (auto st = shared::config::Save(note, paths.rejected_key_path, true); !st && tell) {
    shared::logging::Log().Error(
        fmt::format("Auth: Saving of rejected key note[{}] failed error[{}]",
                    paths.rejected_key_path, st.error().message()));
  }
}

void ForgetRefusedKey(const config::AgentPaths& paths) {
  // Almost always absent: one failed call, no more.
  (void)::unlink(paths.rejected_key_path.c_str());
}

}  // namespace auth
