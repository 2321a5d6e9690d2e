// Whole-file replacement through a synced temporary file and a rename.
#include "commons/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "commons/fd.h"

namespace commons {
namespace {

// Callers pass errno as an argument, so the message is built before any cleanup call can overwrite
// it.
Error SysError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Suffix and RemoveLeftovers share this length and the mark below; if they disagreed, leftovers
// would no longer be recognised.
constexpr size_t kSuffixLength = 6;
constexpr std::string_view kTmpMark = ".tmp-";

bool IsSuffixChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Six letters and digits that differ between calls and processes; the
// exclusive creation settles the rare clash.
std::string Suffix() {
  static std::atomic<uint64_t> counter{0};
  const auto clock =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // The counter keeps two calls in the same clock tick apart, and the process id does so between
  // processes. The mixing below spreads those small differences over all the bits that the
  // characters are drawn from.
  uint64_t x = (static_cast<uint64_t>(::getpid()) << 32) ^ clock ^
               (counter.fetch_add(1) * 0x9e3779b97f4a7c15ull);
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  x ^= x >> 31;
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out(kSuffixLength, ' ');
  for (char& c : out) {
    c = kAlphabet[x % 62];
    x /= 62;
  }
  return out;
}

}  // namespace

Status ReplaceFile(const std::string& path, std::string_view data, const ReplaceModes& modes,
                   const ReplaceSteps& steps) {
  // The file a link names is the one to replace; a path that does not
  // resolve yet is created as it is.
  std::string target = path;
  std::optional<struct stat> existing;
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real) != nullptr) {
    struct stat st {};
    if (::stat(real, &st) != 0) return std::unexpected(SysError("open", path, errno));
    target = real;
    existing = st;
  } else if (errno != ENOENT) {
    return std::unexpected(SysError("open", path, errno));
  }

  std::optional<mode_t> mode = modes.forced;
  // The mask drops the file type bits: 0100644 becomes 0644. The mode stays unset only for a new
  // file with neither setting given.
  if (!mode) mode = existing ? std::optional<mode_t>(existing->st_mode & 07777) : modes.created;

  // The temporary file shares the target's directory because rename cannot cross file systems. For
  // "/etc/app.json" the prefix is "/etc/.app.json.tmp-".
  const std::string prefix = DirName(target) + "/." + BaseName(target) + std::string(kTmpMark);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = prefix + Suffix();
    // Without a mode of our own the kernel applies the file-creation mask.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? 0600 : 0666);
    // Only a name clash earns another attempt; other errors would repeat under a new name.
    if (fd < 0 && errno != EEXIST) return std::unexpected(SysError("open", target, errno));
  }
  if (fd < 0) return std::unexpected(SysError("open", target, EEXIST));

  bool open = true;
  // Every failure from here until the rename succeeds goes through this, so the temporary file is
  // removed and the descriptor is closed at most once.
  const auto fail = [&](Error e) -> Status {
    if (open) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  // fchmod ignores the file-creation mask, so the bits come out exactly as asked, before any
  // contents are written.
  if (mode && ::fchmod(fd, *mode) != 0) return fail(SysError("chmod", target, errno));
  if (existing) {
    struct stat mine {};
    if (::fstat(fd, &mine) != 0) return fail(SysError("stat", tmp, errno));
    // Skipped when the owner and group already match, so replacing one's own file needs no
    // privilege.
    if ((mine.st_uid != existing->st_uid || mine.st_gid != existing->st_gid) &&
        ::fchown(fd, existing->st_uid, existing->st_gid) != 0) {
      return fail(SysError("chown", target, errno));
    }
  }
  if (const int err = WriteAll(fd, data); err != 0) return fail(SysError("write", target, err));
  // This must precede the rename; otherwise a host crash could keep the new name but lose the
  // contents.
  if (modes.durable && ::fsync(fd) != 0) return fail(SysError("sync", target, errno));
  // Cleared before the close, since even a failed close may have released the number, which
  // another thread could then reuse.
  open = false;
  // Some file systems report a delayed write error only here, while the old target is still in
  // place.
  if (::close(fd) != 0) return fail(SysError("close", target, errno));
  if (steps.before_rename) steps.before_rename();
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(SysError("rename", target, errno));
  if (steps.renamed) steps.renamed();
  if (!modes.durable) return {};
  // Make the rename itself durable; the data is already safe either way.
  const int dir = ::open(DirName(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failures here are ignored, because the target already holds the new contents and an error
  // would say it was untouched.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

int RemoveLeftovers(const std::string& dir, std::string_view name) {
  const std::string prefix = "." + std::string(name) + std::string(kTmpMark);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return 0;
  // On success the listing owns dfd; on failure it must still be closed here.
  DIR* listing = ::fdopendir(dfd);
  if (listing == nullptr) {
    ::close(dfd);
    return 0;
  }
  const uid_t me = ::geteuid();
  int removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view entry_name = entry->d_name;
    // The length test comes first, so the suffix range below stays within the name. For "a" the
    // prefix has 7 characters and a match has 13.
    if (entry_name.size() != prefix.size() + kSuffixLength || !entry_name.starts_with(prefix) ||
        !std::all_of(entry_name.begin() + prefix.size(), entry_name.end(), IsSuffixChar)) {
      continue;
    }
    struct stat st {};
    if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) || st.st_uid != me) continue;
    // An entry that has vanished meanwhile is simply not counted.
    if (::unlinkat(dfd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(listing);  // closes dfd too
  return removed;
}

}  // namespace commons
