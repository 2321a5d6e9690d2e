// The readiness protocol's sending side, written out: a datagram socket per
// message, sent with a bounded wait to the address in NOTIFY_SOCKET.
#include "main/notifier.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "commons/decimal.h"
#include "commons/unique_fd.h"
#include "shared/logging/logger.h"

namespace main_unit {
namespace {

// A number written in decimal and nothing else.
template <class T>
std::optional<T> Decimal(const char* text) {
  if (text == nullptr) return std::nullopt;
  return commons::ParseDecimal<T>(text);
}

class SocketNotifier : public Notifier {
 public:
  SocketNotifier(std::string name, const sockaddr_un& address, socklen_t length)
      : name_(std::move(name)), address_(address), length_(length) {}

  void Send(std::string_view message) override {
    commons::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return Failed(errno);
    // A manager whose queue stays full holds no sender longer than this.
    const timeval limit{.tv_sec = 1, .tv_usec = 0};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    for (;;) {
      if (::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&address_), length_) >= 0) {
        return;
      }
      if (errno != EINTR) return Failed(errno);
    }
  }

 private:
  void Failed(int err) {
    if (reported_.exchange(true)) return;
    shared::logging::Log().Error("Probe: Notify socket[" + name_ + "] error[" + std::strerror(err) +
                                 "]");
  }

  const std::string name_;
  const sockaddr_un address_;
  const socklen_t length_;
  std::atomic<bool> reported_{false};
};

}  // namespace

NotifySettings NotifySettingsOf(const char* socket, const char* watchdog_usec,
                                const char* watchdog_pid, pid_t self) {
  NotifySettings settings;
  if (socket == nullptr || *socket == '\0') return settings;
  settings.socket = socket;
  const auto usec = Decimal<uint64_t>(watchdog_usec);
  if (!usec || *usec == 0) return settings;
  if (watchdog_pid != nullptr) {
    // The period is meant for another process (a parent that forked us).
    const auto pid = Decimal<pid_t>(watchdog_pid);
    if (!pid || *pid != self) return settings;
  }
  settings.watchdog = std::chrono::microseconds(*usec);
  return settings;
}

NotifySettings TakeNotifySettings() {
  NotifySettings settings =
      NotifySettingsOf(std::getenv("NOTIFY_SOCKET"), std::getenv("WATCHDOG_USEC"),
                       std::getenv("WATCHDOG_PID"), ::getpid());
  for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) ::unsetenv(name);
  return settings;
}

std::unique_ptr<Notifier> NotifierFor(const std::string& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket.size() < 2 || (socket[0] != '/' && socket[0] != '@')) return nullptr;
  // A path ends with its NUL inside sun_path; an abstract name has none.
  if (socket.size() + (socket[0] == '/' ? 1 : 0) > sizeof address.sun_path) return nullptr;
  std::memcpy(address.sun_path, socket.data(), socket.size());
  if (socket[0] == '@') address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size());
  return std::make_unique<SocketNotifier>(socket, address, length);
}

}  // namespace main_unit
