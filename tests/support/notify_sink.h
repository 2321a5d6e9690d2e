// Test support: a stand-in for the service manager's notification socket.
// It binds an AF_UNIX datagram socket of its own (a path in the folder it is
// given, or in one it makes) and keeps every message sent to it, with the
// time it came, for a test (or the notify-sink tool) to read. Any thread may
// read; one thread of its own receives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct Notification {
  std::chrono::steady_clock::time_point at;
  std::string message;
};

class NotifySink {
 public:
  // Binds a socket under `dir` (made when missing; the system's temporary
  // folder when empty), writable by every user, so that an agent that runs
  // as another user can send to it. Throws std::runtime_error when it
  // cannot.
  explicit NotifySink(const std::string& dir = "");
  ~NotifySink();
  NotifySink(const NotifySink&) = delete;
  NotifySink& operator=(const NotifySink&) = delete;

  // The value for NOTIFY_SOCKET.
  const std::string& address() const { return address_; }

  std::vector<Notification> All() const;
  // The messages so far, in order.
  std::vector<std::string> Messages() const;
  // Waits until some message equals `message`, or begins with it when
  // `prefix`; false when `timeout` passes first.
  bool WaitFor(const std::string& message, std::chrono::milliseconds timeout, bool prefix = false);

 private:
  void Receive();

  std::string dir_, address_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Notification> got_;
  std::thread receiver_;
};

}  // namespace testsupport
