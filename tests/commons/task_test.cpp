#include "commons/task.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace commons {
namespace {

using namespace std::chrono_literals;

// Waits up to two seconds for `flag`.
bool Sees(const std::atomic<bool>& flag) {
  for (int i = 0; i < 200 && !flag.load(); ++i) std::this_thread::sleep_for(10ms);
  return flag.load();
}

TEST(TaskTest, RunsBesideTheCallerAndHandsOverItsResult) {
  // Each side waits for the other: run in the caller, the task would wait
  // for a flag set only after it returned.
  std::atomic<bool> started{false}, released{false};
  Task task([&] {
    started = true;
    return Sees(released) ? std::string("both ran") : std::string("alone");
  });
  EXPECT_TRUE(Sees(started));
  released = true;
  ASSERT_TRUE(task.valid());
  EXPECT_EQ(task.Get(), "both ran");
  EXPECT_FALSE(task.valid());
}

TEST(TaskTest, ReceivesNoSignals) {
  // Started from a thread that blocks nothing, as the main thread is before
  // it blocks its termination signals.
  sigset_t none, previous;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, &previous);
  Task task([] {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1 &&
           sigismember(&mask, SIGHUP) == 1 && sigismember(&mask, SIGQUIT) == 1;
  });
  sigset_t mine;
  pthread_sigmask(SIG_SETMASK, nullptr, &mine);
  EXPECT_EQ(sigismember(&mine, SIGTERM), 0);  // the caller's own mask is as it was
  EXPECT_TRUE(task.Get());
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

TEST(TaskTest, MovedAndDroppedTasksWaitForTheirWork) {
  std::atomic<int> done{0};
  {
    Task<int> kept;
    EXPECT_FALSE(kept.valid());
    kept = Task([&] {
      std::this_thread::sleep_for(20ms);
      return ++done;
    });
    Task moved(std::move(kept));
    Task dropped([&] {
      std::this_thread::sleep_for(20ms);
      return ++done;
    });
  }
  EXPECT_EQ(done.load(), 2);
}

TEST(TaskTest, WorkThatThrowsFailsInsteadOfEndingTheProcess) {
  // A result that holds an error gets it; any other one is thrown again by
  // Get on the owner's thread.
  Task failing([]() -> Result<int> { throw std::length_error("field value too large"); });
  const Result<int> got = failing.Get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "unexpected error: field value too large");

  Task plain([]() -> std::string { throw std::runtime_error("no text"); });
  EXPECT_THROW((void)plain.Get(), std::runtime_error);
}

}  // namespace
}  // namespace commons
