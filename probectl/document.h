// Reading a document the way a checking tool must: without opening anything
// that is not a regular file (a named pipe would block, a device would never
// end). There is no size bound: the agent reads a regular document whole,
// whatever its size (shared::config::unmarshalFile), so nothing it reads may
// be refused here.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "commons/error.h"
#include "shared/config/describe.h"

namespace probectl {

// What sits at a path, links followed.
enum class FileKind { kMissing, kRegular, kDirectory, kOther };
struct FileInfo {
  FileKind kind = FileKind::kMissing;
  std::string kind_text;  // "a directory", "a character device", "a broken symbolic link", ...
  mode_t mode = 0;        // permission bits
  uid_t uid = 0;
  off_t size = 0;
  int error = 0;  // errno of a status that could not be read (other than a missing path)
};
FileInfo Inspect(const std::string& path);

// The whole of a regular file. Errors are one line without the path: "is a
// directory", "cannot be read: Permission denied".
commons::Result<std::string> ReadDocument(const std::string& path);

// `path` read and decoded into `target` by its extension, as written: without
// the environment's overrides. Errors are one line without the path.
commons::Status DecodeDocument(shared::config::Target target, const std::string& path);

// `path` loaded into `target` as the agent's Load of that one file does: read,
// decoded by its extension, then the environment's
// overrides with the effective prefix.
commons::Status LoadDocument(shared::config::Target target, const std::string& path);

}  // namespace probectl
