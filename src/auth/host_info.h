// Reads what the registration tells the server about this host. It never
// fails: a source that is missing or unreadable leaves its field empty.
//
// Files under /proc, /sys and /etc are looked up below HOST_PROC, HOST_SYS
// and HOST_ETC when those are set and not empty. The fixed paths below are
// not affected by them; tests point them elsewhere.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "central/api/module/module.h"

namespace auth {

struct HostPaths {
  std::string hostname = "/proc/sys/kernel/hostname";
  std::string lsb_release = "/usr/bin/lsb_release";
  std::string raspi_config = "/usr/bin/raspi-config";
  std::string sysctl = "/sbin/sysctl";
};

// The registration's host record, every field filled from its source.
central::api::module::NoAuthProbeDescriptionHost ReadHostInfo(const HostPaths& paths = HostPaths());

// ReadHostInfo in two steps, so that the one slow source starts as early as
// the caller can: Begin finds the platform's release file and, when the
// platform will look at the LSB identity and only lsb_release can give it,
// starts lsb_release (a platform that does not need it never runs it).
// Finish reads the rest and the tool's output; the result is ReadHostInfo's.
// Owned by one thread at a time: it may begin on one and finish on another.
// One never finished stops the tool it started.
class HostReading {
 public:
  static HostReading Begin(const HostPaths& paths = HostPaths());
  HostReading(HostReading&&) noexcept;
  HostReading& operator=(HostReading&&) noexcept;
  ~HostReading();

  // Once.
  central::api::module::NoAuthProbeDescriptionHost Finish();

 private:
  struct State;
  explicit HostReading(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The parts of ReadHostInfo, for callers and tests that need only one. The
// platform part is the host record with only Platform, PlatformFamily and
// PlatformVersion filled.
central::api::module::NoAuthProbeDescriptionHost ReadPlatform(const HostPaths& paths = HostPaths());
std::string ReadHostID(const HostPaths& paths = HostPaths());
// The family a platform name belongs to; empty for unknown names.
std::string PlatformFamily(std::string_view platform);

}  // namespace auth
