// A datagram socket that stands in for the service manager's, recording what
// the agent tells it.
#include "notify_sink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace testsupport {

// An empty dir makes a folder with mkdtemp and records it in dir_, which is what tells the
// destructor to remove it; a folder the caller names leaves dir_ empty and stays. mkdtemp creates
// with mode 0700, so the chmod to 0755 is what lets other users reach the socket.
NotifySink::NotifySink(const std::string& dir) {
  std::string base = dir;
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/notify-sink-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = base = pattern;
  } else {
    std::filesystem::create_directories(base);
  }
  ::chmod(base.c_str(), 0755);
  address_ = base + "/notify";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy below takes the terminating NUL too, so with Linux's 108-byte sun_path the longest
  // path that fits has 107 characters.
  if (address_.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(addr.sun_path, address_.c_str(), address_.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(address_.c_str(), 0666) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("notify sink: ") + std::strerror(errno));
  }
  receiver_ = std::thread([this] { Receive(); });
}

// The byte in wake_ ends the receiver's endless poll. The join comes before the closes so that
// Receive() never polls a closed descriptor, and the unlink before rmdir, which removes only empty
// folders.
NotifySink::~NotifySink() {
  (void)!::write(wake_[1], "x", 1);
  receiver_.join();
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::unlink(address_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

void NotifySink::Receive() {
  std::string buf(65536, '\0');
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    // MSG_DONTWAIT keeps a readiness report with nothing behind it from blocking here, where a
    // byte in wake_ would go unnoticed.
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) continue;
    std::lock_guard lock(mu_);
    got_.push_back({std::chrono::steady_clock::now(), buf.substr(0, static_cast<size_t>(n))});
    cv_.notify_all();
  }
}

std::vector<Notification> NotifySink::All() const {
  std::lock_guard lock(mu_);
  return got_;
}

std::vector<std::string> NotifySink::Messages() const {
  std::vector<std::string> out;
  for (const auto& n : All()) out.push_back(n.message);
  return out;
}

bool NotifySink::WaitFor(const std::string& message, std::chrono::milliseconds timeout,
                         bool prefix) {
  std::unique_lock lock(mu_);
  // The scan starts at the front of got_, so a message that came before the call counts at once.
  return cv_.wait_for(lock, timeout, [&] {
    for (const auto& n : got_) {
      if (prefix ? n.message.rfind(message, 0) == 0 : n.message == message) return true;
    }
    return false;
  });
}

}  // namespace testsupport
