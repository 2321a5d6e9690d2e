// Reading a document the way a checking tool must: with a size bound, and
// without opening anything that is not a regular file (a named pipe would
// block, a device would never end).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "commons/error.h"
#include "shared/config/describe.h"

namespace probectl {

// Past this size a document is an error line, not a read.
inline constexpr size_t kDocumentLimit = 1 << 20;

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

// The whole of a regular file of at most kDocumentLimit bytes. Errors are
// one line without the path: "is a directory", "cannot be read: Permission
// denied", "is larger than 1 MiB (1048577 bytes)".
commons::Result<std::string> ReadDocument(const std::string& path);

// `path` loaded into `target` as the agent's Load of that one file does: read
// (within the bound), decoded by its extension, then the environment's
// overrides with the effective prefix.
commons::Status LoadDocument(shared::config::Target target, const std::string& path);

}  // namespace probectl
