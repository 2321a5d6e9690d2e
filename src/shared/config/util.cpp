// Path resolution, decoding and encoding by extension, the field pass, and the
// save: a document is replaced whole, so that a failure leaves the old one,
// and a new one is readable by its owner alone, since documents hold keys.
#include "shared/config/util.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "commons/atomic_file.h"
#include "commons/fd.h"
#include "commons/path.h"
#include "commons/unicode_upper.h"

namespace shared::config {
namespace {

std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

commons::Error SysError(std::string_view op, std::string_view path, int err) {
  return commons::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

commons::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  if (const int err = commons::WriteAll(fd, data); err != 0) {
    return std::unexpected(SysError("write", path, err));
  }
  return {};
}

std::vector<std::string> FieldEnvNames(const std::vector<std::string>& prefixes,
                                       const FieldInfo& f) {
  if (!f.env.empty()) return {f.env};
  return EnvNames(prefixes, f.name);
}

commons::Status WalkRecord(void* record, const RecordInfo& info,
                           const std::vector<std::string>& prefixes) {
  for (const FieldInfo& f : info.fields) {
    if (!f.exposed) continue;
    void* value = f.Get(record);
    for (const std::string& name : FieldEnvNames(prefixes, f)) {
      const std::string text = Getenv(name);
      if (text.empty()) continue;
      if (auto st = DecodeYamlInto(*f.ops, value, text); !st) return st;
      break;
    }
    if (f.ops->is_zero(value)) {
      if (!f.default_value.empty()) {
        if (auto st = DecodeYamlInto(*f.ops, value, f.default_value); !st) return st;
      } else if (f.required == "true") {
        return commons::Fail(fmt::format("Field[{}] is required", f.name));
      }
    }
    if (f.ops->record) {
      if (auto st = WalkRecord(value, *f.ops->record, getPrefixForStruct(prefixes, f)); !st) {
        return st;
      }
      continue;
    }
    std::vector<Child> children;
    f.ops->children(value, children);
    for (const Child& c : children) {
      std::vector<std::string> inner = getPrefixForStruct(prefixes, f);
      if (c.index) inner.push_back(std::to_string(*c.index));
      if (auto st = WalkRecord(c.value, *c.record, inner); !st) return st;
    }
  }
  return {};
}

// The JSON writer's form of a record whose fields are all absent.
bool HoldsNothing(const std::string& file, std::string_view data) {
  return Extension(file) == ".json" && data == "{}";
}

}  // namespace

std::vector<std::string> EnvNames(const std::vector<std::string>& prefixes,
                                  std::string_view field_name) {
  std::string name;
  for (const std::string& p : prefixes) {
    name += p;
    name += '_';
  }
  name += field_name;
  return {name, commons::UnicodeUpper(name)};
}

std::string userHomeDir() { return Getenv("HOME"); }

std::string Extension(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    if (path[i - 1] == '/') break;
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

commons::Result<std::string> ABSPathify(std::string_view inPath) {
  std::string path(inPath);
  if (path.starts_with("$HOME")) path = userHomeDir() + path.substr(5);
  if (path.starts_with("$")) {
    const size_t slash = path.find('/');
    if (slash == std::string::npos) {
      path = Getenv(path.substr(1));
    } else {
      path = Getenv(path.substr(1, slash - 1)) + path.substr(slash);
    }
  }
  if (path.starts_with("/")) return commons::CleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return commons::Fail(fmt::format("getwd: {}", std::strerror(errno)));
  }
  return commons::CleanPath(std::string(buf) + "/" + path);
}

bool Exists(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

commons::Status unmarshalFile(Target target, const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SysError("open", file, errno));
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(SysError("read", file, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return unmarshalData(target, Extension(file), data);
}

commons::Status marshalFile(Target target, const std::string& file, bool overWrite,
                            const SaveSteps& steps) {
  auto data = marshal(target, Extension(file));
  if (!data) return std::unexpected(data.error());
  // A link the operator (root) or this user made is followed. One that
  // anybody else who can write the directory made is not: the agent would
  // overwrite whatever file it names.
  struct stat link {};
  if (::lstat(file.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && link.st_uid != 0 &&
      link.st_uid != ::geteuid()) {
    return commons::Fail(fmt::format(
        "Config: File[{}] is a link owned by uid {}, neither root nor this user: not followed",
        file, link.st_uid));
  }
  // New files are private to the agent; a replaced one keeps its owner and
  // permission bits. A document that holds nothing is not synced: a crash
  // that loses it loses no value, and its syncs would hold up the start.
  const commons::ReplaceModes modes{.created = 0600, .durable = !HoldsNothing(file, *data)};
  if (Exists(file)) {
    if (!overWrite) return commons::Fail(fmt::format("Config: File[{}] is exist", file));
    return commons::ReplaceFile(file, *data, modes, steps);
  }
  struct stat lst {};
  if (::lstat(file.c_str(), &lst) != 0 && errno == ENOENT) {
    return commons::ReplaceFile(file, *data, modes, steps);
  }
  // Something that is not a regular file (a directory, a dangling link):
  // open it as it is, so that the system's own error, or the link's new
  // target, results.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(SysError("open", file, errno));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, 0600);
  auto written = WriteAll(fd, *data, file);
  ::close(fd);
  return written;
}

std::vector<std::string> getPrefixForStruct(const std::vector<std::string>& prefixes,
                                            const FieldInfo& field) {
  if (field.embedded && field.anonymous == "true") return prefixes;
  std::vector<std::string> out = prefixes;
  out.push_back(field.name);
  return out;
}

commons::Status unmarshalTags(Target target, const std::vector<std::string>& prefixes) {
  if (!target.ops->record) return commons::Fail("invalid config, should be struct");
  return WalkRecord(target.value, *target.ops->record, prefixes);
}

}  // namespace shared::config
