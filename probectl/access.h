// What the kernel would let a user do with a path, judged from the path's
// permission bits, owner and group and the user's uid and groups (root may
// read, write and search anything), without switching to that user.
// Access control lists are not looked at. Any thread.
#pragma once

#include <optional>
#include <string>

#include "probectl/agent_user.h"

namespace probectl {

// Bits of `want`, as access(2) spells them.
inline constexpr int kRead = 4, kWrite = 2, kSearch = 1;

struct AccessProblem {
  // True when a directory on the way cannot be searched: the path cannot
  // even be looked at (the agent takes a document there for missing).
  bool on_the_way = false;
  // "probe (uid 4321) cannot read it (owner 0:0, mode 0600)", "probe (uid
  // 4321) cannot search /home/ops (owner 1000:1000, mode 0700)", "it lies on
  // a read-only file system".
  std::string text;
};

// The directory that holds `path`: all before its last "/", or "/" when
// that is the root or the path has no "/".
std::string Parent(const std::string& path);

// Why `user` may not do all of `want` on `path` (links followed; every
// directory above it searched on the way), or nothing when it may. A path
// that does not exist is judged for its way only.
std::optional<AccessProblem> CheckAccess(const AgentUser& user, const std::string& path, int want);

// Why a save by `user` that replaces the existing document `path` fails
// (the agent writes a new file beside it, gives it the old one's owner and
// group and renames it over the old one), or nothing when it works.
std::optional<std::string> CheckRewrite(const AgentUser& user, const std::string& path);

}  // namespace probectl
