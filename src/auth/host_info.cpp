// The host description sent at registration, read from files below the host
// roots and from a few tools. Every source is optional: a sparse or locked-down
// host still registers, with the fields it could not read left empty.
#include "auth/host_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

#include "commons/ascii.h"
#include "commons/limits.h"
#include "commons/path.h"
#include "commons/process.h"
#include "commons/task.h"

namespace auth {
namespace {

using central::api::module::NoAuthProbeDescriptionHost;
using Lines = std::vector<std::string>;

// `rel` below the root named by `variable`, or below `fallback`.
std::string HostPath(const char* variable, const char* fallback, std::string_view rel) {
  const char* root = std::getenv(variable);
  std::string base = root != nullptr && *root != '\0' ? root : fallback;
  const std::string clean = commons::CleanSegments(base + "/" + std::string(rel));
  return clean.empty() ? "." : clean;
}

// `program` (found as a shell would) started as `request` says; nothing
// when it could not be started.
std::optional<commons::StartedProcess> StartOutputOf(const std::string& program,
                                                     commons::ProcessRequest request) {
  auto path = commons::LookPath(program, commons::SearchPath());
  if (!path) return std::nullopt;
  request.path = std::move(*path);
  request.name = program;
  // The output is read to its end, whoever holds it open, but no further
  // than any real host needs: more counts as a failed run.
  request.until_streams_close = true;
  request.output_limit = commons::kHostReadLimit;
  request.stop_at_limit = true;
  auto started = commons::StartProcess(request);
  if (!started) return std::nullopt;
  return std::move(*started);
}

// The output of a program from StartOutputOf, when it exited with status 0.
std::optional<std::string> OutputOf(std::optional<commons::StartedProcess>& started) {
  if (!started) return std::nullopt;
  auto run = started->Finish();
  if (!run || run->output_truncated || !run->Succeeded()) return std::nullopt;
  return std::move(run->output);
}

std::optional<std::string> OutputOf(const std::string& program, commons::ProcessRequest request) {
  auto started = StartOutputOf(program, std::move(request));
  return OutputOf(started);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The whole file, when it can be read and holds at most kHostReadLimit
// bytes; a file that never ends (a link to /dev/zero) counts as unreadable.
std::optional<std::string> ReadFile(const std::string& path) {
  // Non-blocking so that a FIFO in place of a file reads as empty instead of
  // waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[16384];
  while (true) {
    const size_t want = std::min(sizeof buffer, commons::kHostReadLimit + 1 - content.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n > 0) {
      content.append(buffer, static_cast<size_t>(n));
      if (content.size() > commons::kHostReadLimit) {
        ::close(fd);
        return std::nullopt;
      }
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return content;
}

// The file's lines without their line feeds; a last line that has no line
// feed is not taken. nullopt when the file can't be read.
std::optional<Lines> ReadLines(const std::string& path) {
  auto content = ReadFile(path);
  if (!content) return std::nullopt;
  Lines lines;
  size_t start = 0;
  while (true) {
    const size_t end = content->find('\n', start);
    if (end == std::string::npos) break;
    lines.emplace_back(content->substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string FirstLine(const std::optional<Lines>& lines) {
  return lines && !lines->empty() ? lines->front() : std::string();
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string JoinedLower(const std::optional<Lines>& lines) {
  std::string text;
  if (lines) {
    for (const auto& line : *lines) text += line;
  }
  return Lower(std::move(text));
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// The first place where `prefix` is followed by at least one character that
// `accept` takes: the longest run of such characters there.
template <class Accept>
std::optional<std::string> FindNumberAfter(std::string_view text, std::string_view prefix,
                                           Accept accept) {
  for (size_t at = text.find(prefix); at != std::string_view::npos;
       at = text.find(prefix, at + 1)) {
    size_t end = at + prefix.size();
    while (end < text.size() && accept(text[end])) ++end;
    if (end > at + prefix.size()) {
      return std::string(text.substr(at + prefix.size(), end - at - prefix.size()));
    }
  }
  return std::nullopt;
}

// "release 7.4.1708" and the like: the digits and dots after the first
// "release " that is followed by a digit.
std::string ReleaseNumber(const std::optional<Lines>& lines) {
  const std::string text = JoinedLower(lines);
  if (text.find("rawhide") != std::string::npos) return "rawhide";
  for (size_t at = text.find("release "); at != std::string::npos;
       at = text.find("release ", at + 1)) {
    size_t end = at + 8;
    if (end >= text.size() || !commons::AsciiDigit(text[end])) continue;
    while (end < text.size() && (commons::AsciiDigit(text[end]) || text[end] == '.')) ++end;
    return text.substr(at + 8, end - at - 8);
  }
  return {};
}

std::string NameInFile(const std::optional<Lines>& lines) {
  const std::string text = JoinedLower(lines);
  if (text.find("red hat") != std::string::npos) return "redhat";
  return text.substr(0, text.find(' '));
}

std::string SuseVersion(const std::optional<Lines>& lines) {
  std::string version;
  if (!lines) return version;
  const auto digit_or_dot = [](char c) { return commons::AsciiDigit(c) || c == '.'; };
  for (const auto& line : *lines) {
    if (auto v = FindNumberAfter(line, "VERSION = ", digit_or_dot)) {
      version = *v;
    } else if (auto p = FindNumberAfter(line, "PATCHLEVEL = ", commons::AsciiDigit)) {
      version += "." + *p;
    }
  }
  return version;
}

struct LsbIdentity {
  std::string id;
  std::string release;
};

// The LSB identity in two steps: Begin starts lsb_release when that is the
// source, so that it runs while other work goes on; Get reads the file or
// the tool's output, beginning first when nothing has.
class LsbSource {
 public:
  void Begin(const HostPaths& paths) {
    begun_ = true;
    file_ = HostPath("HOST_ETC", "/etc", "lsb-release");
    if (Exists(file_)) {
      from_file_ = true;
      return;
    }
    if (!Exists(paths.lsb_release)) return;
    tool_ = StartOutputOf(paths.lsb_release, {.errors = commons::ErrorStream::kMerged,
                                              .time_limit = std::chrono::seconds(3)});
  }

  const LsbIdentity& Get(const HostPaths& paths) {
    if (identity_) return *identity_;
    if (!begun_) Begin(paths);
    identity_ = from_file_ ? FromFile() : FromTool();
    return *identity_;
  }

 private:
  LsbIdentity FromFile() const {
    LsbIdentity lsb;
    const auto lines = ReadLines(file_);
    if (!lines) return lsb;
    for (const auto& line : *lines) {
      const auto parts = Split(line, '=');
      if (parts.size() < 2) continue;
      if (parts[0] == "DISTRIB_ID") lsb.id = parts[1];
      if (parts[0] == "DISTRIB_RELEASE") lsb.release = parts[1];
    }
    return lsb;
  }

  LsbIdentity FromTool() {
    LsbIdentity lsb;
    const auto output = OutputOf(tool_);
    if (!output) return lsb;
    for (const auto line : Split(*output, '\n')) {
      const auto parts = Split(line, ':');
      if (parts.size() < 2) continue;
      if (parts[0] == "Distributor ID") lsb.id = parts[1];
      if (parts[0] == "Release") lsb.release = parts[1];
    }
    return lsb;
  }

  bool begun_ = false;
  bool from_file_ = false;
  std::string file_;
  std::optional<commons::StartedProcess> tool_;
  std::optional<LsbIdentity> identity_;
};

// The release files below HOST_ETC, in the order that decides the platform.
enum class ReleaseFile {
  kOracle,
  kEnterprise,
  kDebian,
  kRedhat,
  kSystem,
  kGentoo,
  kSuse,
  kArch,
  kAlpine,
  kOsRelease,
  kNone,
};

struct FoundRelease {
  ReleaseFile kind = ReleaseFile::kNone;
  std::string path;
};

FoundRelease FindReleaseFile() {
  static constexpr std::pair<ReleaseFile, std::string_view> kFiles[] = {
      {ReleaseFile::kOracle, "oracle-release"}, {ReleaseFile::kEnterprise, "enterprise-release"},
      {ReleaseFile::kDebian, "debian_version"}, {ReleaseFile::kRedhat, "redhat-release"},
      {ReleaseFile::kSystem, "system-release"}, {ReleaseFile::kGentoo, "gentoo-release"},
      {ReleaseFile::kSuse, "SuSE-release"},     {ReleaseFile::kArch, "arch-release"},
      {ReleaseFile::kAlpine, "alpine-release"}, {ReleaseFile::kOsRelease, "os-release"},
  };
  for (const auto& [kind, name] : kFiles) {
    std::string path = HostPath("HOST_ETC", "/etc", name);
    if (Exists(path)) return {kind, std::move(path)};
  }
  return {};
}

// Whether the platform read from this release file looks at the LSB identity.
bool NeedsLsb(ReleaseFile kind) {
  return kind == ReleaseFile::kDebian || kind == ReleaseFile::kArch || kind == ReleaseFile::kNone;
}

// Fills the platform, its version and its family.
void PlatformFrom(const FoundRelease& found, const HostPaths& paths, LsbSource& source,
                  NoAuthProbeDescriptionHost& host) {
  const auto lsb = [&]() -> const LsbIdentity& { return source.Get(paths); };
  const std::string& f = found.path;
  std::string& platform = host.Platform;
  std::string& version = host.PlatformVersion;
  switch (found.kind) {
    case ReleaseFile::kOracle:
    case ReleaseFile::kEnterprise:
      platform = "oracle";
      version = ReleaseNumber(ReadLines(f));
      break;
    case ReleaseFile::kDebian:
      if (lsb().id == "Ubuntu") {
        platform = "ubuntu";
        version = lsb().release;
      } else if (lsb().id == "LinuxMint") {
        platform = "linuxmint";
        version = lsb().release;
      } else {
        platform = Exists(paths.raspi_config) ? "raspbian" : "debian";
        version = FirstLine(ReadLines(f));
      }
      break;
    case ReleaseFile::kRedhat:
    case ReleaseFile::kSystem: {
      const auto lines = ReadLines(f);
      platform = NameInFile(lines);
      version = ReleaseNumber(lines);
      break;
    }
    case ReleaseFile::kGentoo:
      platform = "gentoo";
      version = ReleaseNumber(ReadLines(f));
      break;
    case ReleaseFile::kSuse:
      if (const auto lines = ReadLines(f)) {
        platform = JoinedLower(lines).find("opensuse") != std::string::npos ? "opensuse" : "suse";
        version = SuseVersion(lines);
      }
      break;
    case ReleaseFile::kArch:
      platform = "arch";
      version = lsb().release;
      break;
    case ReleaseFile::kAlpine:
      platform = "alpine";
      version = FirstLine(ReadLines(f));
      break;
    case ReleaseFile::kOsRelease:
      if (const auto lines = ReadLines(f)) {
        for (const auto& line : *lines) {
          const auto parts = Split(line, '=');
          if (parts.size() < 2) continue;
          if (parts[0] == "ID") platform = parts[1];
          if (parts[0] == "VERSION") version = parts[1];
        }
      }
      break;
    case ReleaseFile::kNone: {
      const std::string& id = lsb().id;
      if (id == "RedHat") {
        platform = "redhat";
      } else if (id == "Amazon") {
        platform = "amazon";
      } else if (id == "ScientificSL") {
        platform = "scientific";
      } else if (id == "XenServer") {
        platform = "xenserver";
      } else {
        platform = Lower(id);
      }
      if (!id.empty()) version = lsb().release;
      break;
    }
  }
  host.PlatformFamily = PlatformFamily(platform);
}

}  // namespace

std::string PlatformFamily(std::string_view platform) {
  struct Entry {
    std::string_view platform;
    std::string_view family;
  };
  static constexpr Entry kFamilies[] = {
      {"debian", "debian"},       {"ubuntu", "debian"},   {"linuxmint", "debian"},
      {"raspbian", "debian"},     {"oracle", "rhel"},     {"centos", "rhel"},
      {"redhat", "rhel"},         {"scientific", "rhel"}, {"enterpriseenterprise", "rhel"},
      {"amazon", "rhel"},         {"xenserver", "rhel"},  {"cloudlinux", "rhel"},
      {"ibm_powerkvm", "rhel"},   {"suse", "suse"},       {"opensuse", "suse"},
      {"gentoo", "gentoo"},       {"fedora", "fedora"},   {"coreos", "coreos"},
      {"arch", "arch"},           {"exherbo", "exherbo"}, {"alpine", "alpine"},
      {"slackware", "slackware"},
  };
  for (const auto& entry : kFamilies) {
    if (entry.platform == platform) return std::string(entry.family);
  }
  return {};
}

NoAuthProbeDescriptionHost ReadPlatform(const HostPaths& paths) {
  // The LSB identity may cost a child process; only some platforms need it.
  LsbSource lsb;
  NoAuthProbeDescriptionHost host;
  PlatformFrom(FindReleaseFile(), paths, lsb, host);
  return host;
}

std::string ReadHostID(const HostPaths& paths) {
  const std::string uuid =
      FirstLine(ReadLines(HostPath("HOST_SYS", "/sys", "class/dmi/id/product_uuid")));
  if (!uuid.empty()) return Lower(uuid);

  auto output = OutputOf(paths.sysctl, {.args = {"-n", "kernel.random.boot_id"},
                                        .env = {{"LC_ALL", "C"}},
                                        .errors = commons::ErrorStream::kDiscarded});
  if (!output) return {};
  std::string text = std::move(*output);
  if (const size_t at = text.find("{ "); at != std::string::npos) text.erase(at, 2);
  if (const size_t at = text.find(" }"); at != std::string::npos) text.erase(at, 2);
  const auto words = Words(text);
  return words.size() == 1 ? Lower(std::string(words[0])) : std::string();
}

struct HostReading::State {
  HostPaths paths;
  FoundRelease release;
  LsbSource lsb;
};

HostReading::HostReading(std::unique_ptr<State> state) : state_(std::move(state)) {}
HostReading::HostReading(HostReading&&) noexcept = default;
HostReading& HostReading::operator=(HostReading&&) noexcept = default;
HostReading::~HostReading() = default;

HostReading HostReading::Begin(const HostPaths& paths) {
  auto state = std::make_unique<State>();
  state->paths = paths;
  state->release = FindReleaseFile();
  if (NeedsLsb(state->release.kind)) state->lsb.Begin(state->paths);
  return HostReading(std::move(state));
}

NoAuthProbeDescriptionHost HostReading::Finish() {
  State& s = *state_;
  const HostPaths& paths = s.paths;
  // The identifier may need sysctl: it runs beside the platform's reading.
  commons::Task host_id([&paths] { return ReadHostID(paths); });
  NoAuthProbeDescriptionHost host;
  if (auto name = ReadFile(paths.hostname)) host.Name = name->substr(0, name->find('\n'));
  host.OS = "linux";
  PlatformFrom(s.release, paths, s.lsb, host);
  host.KernelVersion = FirstLine(ReadLines(HostPath("HOST_PROC", "/proc", "sys/kernel/osrelease")));
  host.HostID = host_id.Get();
  return host;
}

NoAuthProbeDescriptionHost ReadHostInfo(const HostPaths& paths) {
  return HostReading::Begin(paths).Finish();
}

}  // namespace auth
