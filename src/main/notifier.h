// The service manager's notification socket (NOTIFY_SOCKET, the readiness
// protocol): the agent tells it that it is ready, what it is doing, that it
// stops, and that it is alive. Each message is one datagram to an AF_UNIX
// socket, named by a path or, when the name begins with "@", in the
// abstract namespace. Without NOTIFY_SOCKET there is no notifier at all.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace main_unit {

// Any thread may Send, at the same time as others. A send waits at most a
// second for room in the manager's queue; what cannot be sent is dropped
// (the first failure is logged once): the manager's view of the agent is
// never worth holding the agent up.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // One message of lines such as "READY=1" or "STATUS=registering".
  virtual void Send(std::string_view message) = 0;
};

// What the service manager asked for, read once at the start.
struct NotifySettings {
  std::string socket;  // NOTIFY_SOCKET; empty when the manager does not listen
  // WATCHDOG_USEC, when the manager listens and WATCHDOG_PID, if set, names
  // this process; none when it is unset, 0 or not a number.
  std::optional<std::chrono::microseconds> watchdog;
};

// From the values of NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID (null when
// unset), for the process `self`.
NotifySettings NotifySettingsOf(const char* socket, const char* watchdog_usec,
                                const char* watchdog_pid, pid_t self);

// Reads the three variables and takes them out of the environment, so that
// the programs the agent runs do not take them for theirs. Main thread,
// before any other thread starts.
NotifySettings TakeNotifySettings();

// The notifier for NOTIFY_SOCKET's value; null when it is empty or names no
// address the agent can send to (only paths and abstract names can be).
std::unique_ptr<Notifier> NotifierFor(const std::string& socket);

}  // namespace main_unit
