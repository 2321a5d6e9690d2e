// Crash-safe replacement of a whole file: readers and a crash see either the
// old contents or all of the new ones, never a mix or a cut-off file.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace commons {

struct ReplaceModes {
  // Permission bits of a file that did not exist; unset: 0666 less the
  // process's file-creation mask, as a plain creation gives.
  std::optional<mode_t> created;
  // Permission bits the file ends with in every case; unset: an existing
  // file keeps its own.
  std::optional<mode_t> forced;
  // Whether the file and the directory are synced. Without, the rename is
  // still atomic for readers and a kill, but a crash of the host may leave
  // the old file, the new one or an empty one: only for contents whose loss
  // costs nothing.
  bool durable = true;
};

// The caller's own steps around the rename, on the calling thread:
// `before_rename` once the new contents are written (and synced), `renamed`
// right after the rename, before the directory's sync. They put one
// replacement after another's without giving up the overlap of their syncs.
// A step that is unset, or one whose point is not reached (a failure before
// it), does not run.
struct ReplaceSteps {
  std::function<void()> before_rename;
  std::function<void()> renamed;
};

// Writes `data` to a temporary file ".NAME.tmp-XXXXXX" beside the target,
// syncs it, renames it over the target and syncs the directory (the syncs
// as `modes` say). A link is followed: the file it names is replaced, the
// link stays. An existing
// target keeps its owner, and its permission bits unless `forced` is set.
// Errors read "<step> <path>: <system's error>", the path as resolved; on
// any failure the temporary file is removed and the target is untouched.
// Callable from any thread.
Status ReplaceFile(const std::string& path, std::string_view data, const ReplaceModes& modes = {},
                   const ReplaceSteps& steps = {});

// Removes what a ReplaceFile of `name` that was killed left behind in
// `dir`: entries named exactly ".NAME.tmp-XXXXXX" (six letters or digits)
// that are regular files or links and belong to this process's user. Links
// are removed, never followed; other entries are left alone, as is every
// failure. Returns the number removed. Callable from any thread.
int RemoveLeftovers(const std::string& dir, std::string_view name);

}  // namespace commons
