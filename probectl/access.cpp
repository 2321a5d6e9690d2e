// Permission bits judged for another user: owner, group, others and
// root's override, for each directory on the way and the path itself.
#include "probectl/access.h"

#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "commons/path.h"

namespace probectl {
namespace {

// The bits of `want` that `user` lacks on a file of status `st`.
int Missing(const AgentUser& user, const struct stat& st, int want) {
  if (user.uid == 0) {
    // Root reads, writes and searches everything; it executes only what
    // somebody may.
    const bool runs = S_ISDIR(st.st_mode) || (st.st_mode & 0111);
    return runs ? 0 : want & kSearch;
  }
  const auto mode = static_cast<int>(st.st_mode);
  int bits = mode & 7;
  if (st.st_uid == user.uid) {
    bits = (mode >> 6) & 7;
  } else if (user.InGroup(st.st_gid)) {
    bits = (mode >> 3) & 7;
  }
  return want & ~bits;
}

std::string Owner(const struct stat& st) {
  return fmt::format("owner {}:{}, mode {:04o}", st.st_uid, st.st_gid, st.st_mode & 07777);
}

// "read", "write and search", ...
std::string Verb(int missing, bool directory) {
  std::string out;
  const auto add = [&](const char* word) {
    out += out.empty() ? word : std::string(" and ") + word;
  };
  if (missing & kRead) add("read");
  if (missing & kWrite) add("write");
  if (missing & kSearch) add(directory ? "search" : "execute");
  return out;
}

// The path with its links resolved as far as it exists: the real path of
// the deepest existing directory, then the rest as written.
std::string Real(const std::string& path) {
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real)) return real;
  const std::string parent = Parent(path);
  if (parent == path) return path;
  return commons::JoinPath(Real(parent), path.substr(path.rfind('/') + 1));
}

}  // namespace

std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::optional<AccessProblem> CheckAccess(const AgentUser& user, const std::string& path, int want) {
  const std::string real = Real(path);
  // Every directory from the root down to the one that holds the path.
  for (size_t slash = real.find('/'); slash != std::string::npos && slash + 1 < real.size();
       slash = real.find('/', slash + 1)) {
    const std::string dir = slash == 0 ? "/" : real.substr(0, slash);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    if (Missing(user, st, kSearch) != 0) {
      return AccessProblem{
          true, fmt::format("{} cannot search {} ({}) on the way", user.Label(), dir, Owner(st))};
    }
  }
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return std::nullopt;
  if (want & kWrite) {
    struct statvfs fs {};
    if (::statvfs(real.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY)) {
      return AccessProblem{false, "it lies on a read-only file system"};
    }
  }
  if (const int missing = Missing(user, st, want); missing != 0) {
    return AccessProblem{false, fmt::format("{} cannot {} it ({})", user.Label(),
                                            Verb(missing, S_ISDIR(st.st_mode)), Owner(st))};
  }
  return std::nullopt;
}

std::optional<std::string> CheckRewrite(const AgentUser& user, const std::string& path) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && link.st_uid != 0 &&
      link.st_uid != user.uid) {
    return fmt::format(
        "is a link owned by uid {}, neither root nor {}: the agent does not "
        "follow it and cannot save",
        link.st_uid, user.Label());
  }
  const std::string real = Real(path);
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return std::nullopt;
  const std::string dir = Parent(real);
  if (auto problem = CheckAccess(user, dir, kWrite | kSearch)) {
    return fmt::format("cannot be saved: {} (its directory {})", problem->text, dir);
  }
  if (user.uid == 0) return std::nullopt;  // root gives a file any owner
  struct stat dir_st {};
  const gid_t new_gid =
      ::stat(dir.c_str(), &dir_st) == 0 && (dir_st.st_mode & S_ISGID) ? dir_st.st_gid : user.gid;
  if (st.st_uid == user.uid && st.st_gid == new_gid) return std::nullopt;
  if (st.st_uid == user.uid && user.InGroup(st.st_gid)) return std::nullopt;
  return fmt::format(
      "is owned by {}:{}; a save by {} writes a new file and cannot give it that "
      "owner (chown: Operation not permitted)",
      st.st_uid, st.st_gid, user.Label());
}

}  // namespace probectl
