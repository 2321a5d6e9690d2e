// What the service manager asked for, read from its variables, and messages
// sent to a socket of the test's own, by path and by abstract name.
#include "main/notifier.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "notify_sink.h"
#include "shared/logging/capture.h"

namespace main_unit {
namespace {

using namespace std::chrono_literals;

// The socket, period and pid are passed in as the strings the variables would hold, so the test
// never touches the process environment. A nullptr stands for a variable that is not set.
TEST(NotifierTest, SettingsFromTheManagersVariables) {
  struct Case {
    const char* name;
    const char* socket;
    const char* usec;
    const char* pid;
    std::string want_socket;
    // The variable counts microseconds, so "60000000" is wanted as 60s and "500000" as 500ms. No
    // value means no watchdog, which must not cost the socket its setting.
    std::optional<std::chrono::microseconds> want_watchdog;
  };
  // A fixed pid instead of getpid(), so that "4242" names this process and "4243" another one,
  // whatever pid the test runs under.
  const pid_t self = 4242;
  const Case cases[] = {
      {"nothing set", nullptr, "60000000", "4242", "", std::nullopt},
      {"empty socket", "", "60000000", nullptr, "", std::nullopt},
      {"socket alone", "/run/systemd/notify", nullptr, nullptr, "/run/systemd/notify",
       std::nullopt},
      {"watchdog without a pid", "@sock", "60000000", nullptr, "@sock", 60s},
      {"watchdog for this process", "/s", "500000", "4242", "/s", 500ms},
      {"watchdog for another process", "/s", "60000000", "4243", "/s", std::nullopt},
      {"pid that is no number", "/s", "60000000", "self", "/s", std::nullopt},
      {"period 0", "/s", "0", nullptr, "/s", std::nullopt},
      {"period that is no number", "/s", "60s", nullptr, "/s", std::nullopt},
      {"negative period", "/s", "-5", nullptr, "/s", std::nullopt},
  };
  for (const Case& c : cases) {
    const NotifySettings got = NotifySettingsOf(c.socket, c.usec, c.pid, self);
    EXPECT_EQ(got.socket, c.want_socket) << c.name;
    EXPECT_EQ(got.watchdog, c.want_watchdog) << c.name;
  }
}

TEST(NotifierTest, OnlyPathsAndAbstractNamesAreAddresses) {
  // One slash and as many x's as sun_path has bytes make a path one byte longer than the field, so
  // it cannot fit even without a terminating zero.
  const std::string too_long = "/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
  for (const std::string& socket :
       std::vector<std::string>{"", "relative/notify", "vsock:2:1234", "/", too_long}) {
    EXPECT_EQ(NotifierFor(socket), nullptr) << socket;
  }
}

TEST(NotifierTest, SendsOneDatagramPerMessageToAPath) {
  testsupport::NotifySink sink;
  auto notifier = NotifierFor(sink.address());
  ASSERT_NE(notifier, nullptr);
  notifier->Send("READY=1");
  notifier->Send("STATUS=waiting for acceptance (key ****abcd)");
  // Waits for the second message, so the comparison below does not run while it is still on its
  // way.
  ASSERT_TRUE(sink.WaitFor("STATUS=", 2s, true));
  EXPECT_EQ(sink.Messages(),
            (std::vector<std::string>{"READY=1", "STATUS=waiting for acceptance (key ****abcd)"}));
}

TEST(NotifierTest, SendsToAnAbstractName) {
  // The pid keeps two runs on one machine from binding the same name. An abstract name has no
  // file, so closing the socket is all the cleanup needed.
  const std::string name = "nimbrel-notifier-test-" + std::to_string(getpid());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy starts one byte in: the zero left at sun_path[0] is what marks the name as abstract.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // The length belongs to an abstract name. Passing sizeof addr would make the trailing zeros part
  // of it, and a sender using the bare name would not reach this socket.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  // The kernel queues the datagram on the bound socket, so sending first and receiving afterwards
  // works on one thread.
  NotifierFor("@" + name)->Send("STOPPING=1");
  char buf[64] = {};
  timeval limit{.tv_sec = 2, .tv_usec = 0};
  // Without a limit, a message that never came would hang the test. With it, recv returns -1 after
  // 2 s and the text compared below is empty.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "STOPPING=1");
}

// Nobody listens: the messages are dropped, and the log says so once.
TEST(NotifierTest, ASocketNobodyListensOnIsReportedOnce) {
  shared::logging::Capture capture;
  auto notifier = NotifierFor("/nonexistent/notify");
  ASSERT_NE(notifier, nullptr);
  notifier->Send("READY=1");
  notifier->Send("WATCHDOG=1");
  const auto entries = capture.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, "error");
  EXPECT_EQ(entries[0].message,
            "Probe: Notify socket[/nonexistent/notify] error[No such file or directory]");
}

}  // namespace
}  // namespace main_unit
