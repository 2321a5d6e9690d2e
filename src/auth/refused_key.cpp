// The refused key's log line, told once per process, and its note beside
// the admission state.
#include "auth/refused_key.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "commons/key_mask.h"
#include "commons/mutex.h"
#include "commons/thread_annotations.h"
#include "commons/time.h"
#include "config/describe_records.h"
#include "shared/config/config.h"
#include "shared/config/util.h"
#include "shared/logging/logger.h"

namespace auth {
namespace {

struct Told {
  commons::Mutex mutex;
  std::set<std::string> what GUARDED_BY(mutex);
};

// True the first time it is asked about `what` in this process.
bool FirstTime(const std::string& what) {
  static auto* told = new Told;  // never destroyed: a reader may still ask at the end
  commons::MutexLock lock(told->mutex);
  return told->what.insert(what).second;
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
  if (shared::config::unmarshalFile(shared::config::MakeTarget(note), paths.rejected_key_path) &&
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
