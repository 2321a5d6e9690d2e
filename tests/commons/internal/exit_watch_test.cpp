// The child's end as a descriptor, by pidfd and by the thread fallback:
// readable at the end, reaped only by Reap, and no child left by a dropped
// watch.
#include "commons/internal/exit_watch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <string>

extern char** environ;

namespace commons::internal {
namespace {

// The 30 s sleep outlasts the waits below, so an end seen by a test comes from a kill. The caller
// owns the child and must see that it is reaped.
pid_t StartSleeper() {
  pid_t pid = 0;
  char arg0[] = "sleep", arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  EXPECT_EQ(::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  return pid;
}

bool Readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

// The command name sits in parentheses and may itself contain them, so the search is for the last
// one. In "123 (sleep) Z" it is at index 10 and the state at 12. An unreadable file gives '?'.
char StateOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

class ExitWatchTest : public ::testing::TestWithParam<ExitWatch::Mechanism> {};

TEST_P(ExitWatchTest, ReadableAtTheEndAndReapedOnlyByReap) {
  const pid_t pid = StartSleeper();
  auto watch = ExitWatch::Start(pid, GetParam());
  ASSERT_TRUE(watch.has_value()) << watch.error().message();
  // Only the thread request has its mechanism checked; the other run does not claim which one it
  // got.
  if (GetParam() == ExitWatch::Mechanism::kThread) {
    EXPECT_EQ(watch->mechanism(), ExitWatch::Mechanism::kThread);
  }
  EXPECT_FALSE(Readable(watch->fd(), 50));

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(Readable(watch->fd(), 5000));
  // This must come before Reap, since a reaped child has no state left to read.
  EXPECT_EQ(StateOf(pid), 'Z');  // its pid stays taken until Reap
  const int status = watch->Reap();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  // ECHILD shows that Reap collected the child; WNOHANG keeps a failure from blocking.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_P(ExitWatchTest, DroppedWatchKillsAndReapsItsChild) {
  const pid_t pid = StartSleeper();
  { ASSERT_TRUE(ExitWatch::Start(pid, GetParam()).has_value()); }
  // The watch is a temporary that dies with the statement above, so its destructor has already
  // finished. An unreaped child would give 0 or its pid here, not -1.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, ExitWatchTest,
                         ::testing::Values(ExitWatch::Mechanism::kPidfd,
                                           ExitWatch::Mechanism::kThread),
                         [](const auto& info) {
                           return info.param == ExitWatch::Mechanism::kPidfd ? "Pidfd" : "Thread";
                         });

}  // namespace
}  // namespace commons::internal
