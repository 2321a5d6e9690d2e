// Reads of documents that open regular files only, and what kind of thing a
// path names.
#include "probectl/document.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shared/config/config.h"

namespace probectl {
namespace {

// Classifies what a path names and reads configuration documents from regular files, turning other
// kinds into a readable error. Inspect looks at the path without opening it; ReadDocument relies
// on it before opening, then checks the opened descriptor again. DecodeDocument parses the text
// that was read, and LoadDocument adds the environment's values on top.
std::string KindText(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

FileInfo Inspect(const std::string& path) {
  FileInfo info;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, because the lstat below may overwrite errno.
    const int err = errno;
    struct stat link {};
    // stat follows links and lstat does not, so a link that exists while stat says ENOENT points
    // at a missing target.
    if (err == ENOENT && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      info.kind = FileKind::kOther;
      info.kind_text = "a broken symbolic link";
      return info;
    }
    // ENOENT and ENOTDIR are not treated as errors: info goes back with its defaults. Others, such
    // as EACCES, keep their errno in info.error.
    if (err != ENOENT && err != ENOTDIR) {
      info.kind = FileKind::kOther;
      info.error = err;
      info.kind_text = fmt::format("cannot be looked at: {}", std::strerror(err));
    }
    return info;
  }
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644 becomes
  // 0644.
  info.mode = st.st_mode & 07777;
  info.uid = st.st_uid;
  info.size = st.st_size;
  if (S_ISREG(st.st_mode)) {
    info.kind = FileKind::kRegular;
    info.kind_text = "a file";
  } else {
    info.kind = S_ISDIR(st.st_mode) ? FileKind::kDirectory : FileKind::kOther;
    info.kind_text = KindText(st.st_mode);
  }
  return info;
}

commons::Result<std::string> ReadDocument(const std::string& path) {
  const FileInfo info = Inspect(path);
  if (info.kind == FileKind::kMissing) return commons::Fail("does not exist");
  if (info.kind != FileKind::kRegular) return commons::Fail("is " + info.kind_text);
  // Not blocking, in case the file was swapped for a pipe since it was looked at.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return commons::Fail(fmt::format("cannot be read: {}", std::strerror(errno)));
  struct stat st {};
  // Asks the descriptor, not the path, so the check applies to the very file that is read below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return commons::Fail("is " + KindText(st.st_mode));
  }
  std::string data;
  // Only a size hint: the loop reads to end of file, so a file that has grown since is still read
  // on.
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before it delivered data, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return commons::Fail(fmt::format("cannot be read: {}", std::strerror(err)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// The format follows from the path's extension, and the environment is not applied.
commons::Status DecodeDocument(shared::config::Target target, const std::string& path) {
  auto data = ReadDocument(path);
  if (!data) return std::unexpected(data.error());
  return shared::config::unmarshalData(target, shared::config::Extension(path), *data);
}

// The file is decoded first and the environment second, into the same target. A file that fails to
// read or decode ends the load before the environment is consulted.
commons::Status LoadDocument(shared::config::Target target, const std::string& path) {
  if (auto st = DecodeDocument(target, path); !st) return st;
  return shared::config::unmarshalTags(target, {shared::config::getENVPrefix("")});
}

}  // namespace probectl
