// Reads what the registration tells the server about this host. It never
// fails: a source that is missing or unreadable leaves its field empty.
//
// Files under /proc, /sys and /etc are looked up below HOST_PROC, HOST_SYS
// and HOST_ETC when those are set and not empty. The fixed paths below are
// not affected by them; tests point them elsewhere.
#pragma once

#include <string>
#include <string_view>

namespace auth {

struct HostPaths {
  std::string hostname = "/proc/sys/kernel/hostname";
  std::string lsb_release = "/usr/bin/lsb_release";
  std::string raspi_config = "/usr/bin/raspi-config";
  std::string sysctl = "/sbin/sysctl";
};

struct HostInfo {
  std::string hostname;
  std::string os;  // always "linux"
  std::string platform;
  std::string platform_family;
  std::string platform_version;
  std::string kernel_version;
  std::string host_id;
};

HostInfo ReadHostInfo(const HostPaths& paths = HostPaths());

// The parts of ReadHostInfo, for callers and tests that need only one.
struct PlatformInfo {
  std::string platform;
  std::string family;
  std::string version;
};
PlatformInfo ReadPlatform(const HostPaths& paths = HostPaths());
std::string ReadHostID(const HostPaths& paths = HostPaths());
// The family a platform name belongs to; empty for unknown names.
std::string PlatformFamily(std::string_view platform);

}  // namespace auth
