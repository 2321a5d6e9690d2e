// Any host: the release files under HOST_ETC, the kernel's osrelease under
// HOST_PROC, the product UUID under HOST_SYS and the output of lsb_release.
// Reading the host description never fails, gives the same answer twice, and
// invents nothing: every field is one line, and each is a fixed name or is
// taken from what the host holds.
//
// The input is sections named after the files ("=== etc/os-release",
// "=== proc/sys/kernel/osrelease", "=== sys/class/dmi/id/product_uuid",
// "=== hostname"), "=== lsb_release" for the program's output and
// "=== raspi-config" for that program's presence.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/host_info.h"
#include "fuzz_support.h"

namespace {

constexpr std::string_view kFiles[] = {
    "etc/oracle-release",
    "etc/enterprise-release",
    "etc/debian_version",
    "etc/redhat-release",
    "etc/system-release",
    "etc/gentoo-release",
    "etc/SuSE-release",
    "etc/arch-release",
    "etc/alpine-release",
    "etc/os-release",
    "etc/lsb-release",
    "proc/sys/kernel/osrelease",
    "sys/class/dmi/id/product_uuid",
    "hostname",
    "lsb_release",
    "raspi-config",
};

// The names the reader may give without finding them in a file.
constexpr std::string_view kNames[] = {"oracle", "ubuntu",   "linuxmint",  "raspbian",  "debian",
                                       "gentoo", "opensuse", "suse",       "arch",      "alpine",
                                       "redhat", "amazon",   "scientific", "xenserver", "rawhide"};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool Known(std::string_view s) {
  return std::find(std::begin(kNames), std::end(kNames), s) != std::end(kNames);
}

void CheckField(std::string_view value, const std::string& raw, const std::string& lower,
                const char* what) {
  FUZZ_CHECK(value.find('\n') == std::string_view::npos, what);
  if (value.empty() || Known(value)) return;
  // The release-file readers join a file's lines before they look for names.
  std::string joined = lower;
  joined.erase(std::remove(joined.begin(), joined.end(), '\n'), joined.end());
  FUZZ_CHECK(raw.find(value) != std::string::npos || lower.find(value) != std::string::npos ||
                 joined.find(value) != std::string::npos,
             what);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& root = fuzz::ScratchDir();
  for (const char* dir : {"/etc", "/proc", "/proc/sys", "/proc/sys/kernel", "/sys", "/sys/class",
                          "/sys/class/dmi", "/sys/class/dmi/id"}) {
    ::mkdir((root + dir).c_str(), 0700);
  }
  ::setenv("HOST_ETC", (root + "/etc").c_str(), 1);
  ::setenv("HOST_PROC", (root + "/proc").c_str(), 1);
  ::setenv("HOST_SYS", (root + "/sys").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = fuzz::ScratchDir();
  for (std::string_view f : kFiles) ::unlink((root + "/" + std::string(f)).c_str());
  std::string raw;
  for (const auto& [name, content] :
       fuzz::Sections(std::string_view(reinterpret_cast<const char*>(data), size))) {
    if (std::find(std::begin(kFiles), std::end(kFiles), name) == std::end(kFiles)) continue;
    const std::string path = root + "/" + name;
    if (name == "lsb_release" || name == "raspi-config") {
      // A script that prints itself: its first line is the interpreter.
      FUZZ_CHECK(fuzz::WriteFile(path, "#!/bin/cat\n" + content), "the scratch file is written");
      ::chmod(path.c_str(), 0700);
    } else {
      FUZZ_CHECK(fuzz::WriteFile(path, content), "the scratch file is written");
    }
    raw += content;
    raw += '\n';
  }
  const std::string lower = Lower(raw);

  auth::HostPaths paths;
  paths.hostname = root + "/hostname";
  paths.lsb_release = root + "/lsb_release";
  paths.raspi_config = root + "/raspi-config";
  paths.sysctl = "";  // no such program: the host identifier comes from the UUID file or not at all

  const auto platform = auth::ReadPlatform(paths);
  const auto host = auth::ReadHostInfo(paths);
  FUZZ_CHECK(host.Platform == platform.Platform && host.PlatformFamily == platform.PlatformFamily &&
                 host.PlatformVersion == platform.PlatformVersion,
             "reading the platform is deterministic");
  FUZZ_CHECK(platform.PlatformFamily == auth::PlatformFamily(platform.Platform),
             "the family is the platform's family");
  FUZZ_CHECK(host.OS == "linux", "the system is linux");
  CheckField(platform.Platform, raw, lower, "the platform is a name or taken from the host");
  // SuSE's version joins VERSION and PATCHLEVEL with a dot.
  std::string_view version = platform.PlatformVersion;
  for (size_t dot; (dot = version.find('.')) != std::string_view::npos;) {
    CheckField(version.substr(0, dot), raw, lower, "the version is taken from the host");
    version.remove_prefix(dot + 1);
  }
  CheckField(version, raw, lower, "the version is taken from the host");
  FUZZ_CHECK(platform.PlatformVersion.find('\n') == std::string::npos, "the version is one line");
  CheckField(host.KernelVersion, raw, lower, "the kernel version is taken from the host");
  CheckField(host.Name, raw, lower, "the host name is taken from the host");
  CheckField(host.HostID, raw, lower, "the host identifier is taken from the host");
  return 0;
}
