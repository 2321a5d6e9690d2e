// Writes to pipes and sockets whose reader stops draining them or goes, and
// to files, through OutputStream.
#include "commons/output_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "temp_dir.h"

namespace commons {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = 200ms;

// The two ends of a channel: a pipe of one page, or a stream socket pair
// with small buffers.
struct Channel {
  int read = -1, write = -1;
  explicit Channel(bool socket) {
    int fds[2];
    if (socket) {
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      const int size = 4096;
      ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    } else {
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      EXPECT_EQ(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
    }
    read = fds[0];
    write = fds[1];
    ::fcntl(read, F_SETFL, O_NONBLOCK);  // the test's own end
  }
  ~Channel() {
    for (int fd : {read, write}) {
      if (fd >= 0) ::close(fd);
    }
  }
  std::string Drain() const {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(read, buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(OutputStreamTest, StuckReaderCostsThePatienceOnceThenNothing) {
  const struct {
    const char* name;
    bool socket;
    bool shared;
  } cases[] = {
      {"pipe of its own", false, false},
      {"shared pipe", false, true},
      {"socket", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Channel channel(c.socket);
    OutputStream out(channel.write, c.shared, kPatience);
    const std::string entry(512, 'e');
    // Fills the channel: the first write that finds no room waits the
    // patience, then drops.
    OutputStream::Outcome got;
    auto start = Clock::now();
    for (int i = 0; i < 10000 && !got.dropped; ++i) got = out.Write(entry);
    ASSERT_TRUE(got.dropped);
    EXPECT_EQ(got.error, 0);
    EXPECT_EQ(got.dropped_in_a_row, 1u);
    EXPECT_GE(SecondsSince(start), 0.19);
    // While it stays stuck, later writes wait for nothing.
    start = Clock::now();
    got = out.Write(entry);
    EXPECT_TRUE(got.dropped);
    EXPECT_EQ(got.dropped_in_a_row, 2u);
    EXPECT_LT(SecondsSince(start), 0.1);
    // Drained, the channel takes whole writes again; the count starts over.
    const std::string drained = channel.Drain();
    EXPECT_EQ(drained.size() % entry.size(), 0u) << "only whole entries went in";
    got = out.Write("after\n");
    EXPECT_FALSE(got.dropped);
    EXPECT_EQ(got.error, 0);
    EXPECT_EQ(channel.Drain(), "after\n");
  }
}

// An entry larger than the room left goes out in parts. Once its first part
// is in, it gets the patience to finish even right after a stall, so that
// a reader that drains again in time sees no entry cut short.
TEST(OutputStreamTest, WriteThatBeganFinishesWhenTheReaderDrainsInTime) {
  for (const bool after_stall : {false, true}) {
    SCOPED_TRACE(after_stall ? "after a stall" : "first write");
    Channel channel(false);
    OutputStream out(channel.write, true, 500ms);
    if (after_stall) {
      OutputStream::Outcome got;
      for (int i = 0; i < 10000 && !got.dropped; ++i) got = out.Write(std::string(512, 'e'));
      ASSERT_TRUE(got.dropped);
      (void)channel.Drain();
    }
    const std::string big(64 * 1024, 'b');
    std::string read;
    std::thread reader([&] {
      std::this_thread::sleep_for(50ms);
      const auto end = Clock::now() + 5s;
      while (read.size() < big.size() && Clock::now() < end) {
        read += channel.Drain();
        std::this_thread::sleep_for(1ms);
      }
    });
    const auto got = out.Write(big);
    reader.join();
    EXPECT_FALSE(got.dropped);
    EXPECT_EQ(got.error, 0);
    EXPECT_EQ(read.size(), big.size());
  }
}

TEST(OutputStreamTest, ReaderGoneIsAnErrorOfTheWrite) {
  // The agent ignores SIGPIPE; so does this test while it writes.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  for (const bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    Channel channel(socket);
    OutputStream out(channel.write, true, kPatience);
    ::close(channel.read);
    channel.read = -1;
    const auto start = Clock::now();
    const auto got = out.Write("line\n");
    EXPECT_EQ(got.error, EPIPE);
    EXPECT_FALSE(got.dropped);
    EXPECT_LT(SecondsSince(start), 0.1);
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST(OutputStreamTest, SharedDescriptionKeepsItsFlags) {
  // The standard streams are others' too: a shell's terminal or a pipe it
  // passes on must not turn non-blocking under them.
  Channel channel(false);
  { OutputStream shared(channel.write, true); }
  EXPECT_EQ(::fcntl(channel.write, F_GETFL) & O_NONBLOCK, 0);
  OutputStream own(channel.write, false);
  EXPECT_NE(::fcntl(channel.write, F_GETFL) & O_NONBLOCK, 0);
}

TEST(OutputStreamTest, FileGetsEveryByteInOrder) {
  testsupport::TempDir dir;
  const std::string path = dir / "out.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  {
    OutputStream out(fd, false, kPatience);
    EXPECT_EQ(out.Write("one\n").error, 0);
    EXPECT_EQ(out.Write(std::string(100000, 'x') + "\n").error, 0);
    EXPECT_EQ(out.Write("three\n").error, 0);
  }
  ::close(fd);
  EXPECT_EQ(dir.Read("out.log"), "one\n" + std::string(100000, 'x') + "\nthree\n");
}

}  // namespace
}  // namespace commons
