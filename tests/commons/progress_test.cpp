// Which tasks answer: a wait of any length answers, a step answers until it
// has run past the bound, a step inside a wait counts from its own start,
// and threads that take no part are never asked.
#include "commons/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace commons {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 40ms;

class LivenessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnableProgress(); }
};

TEST_F(LivenessTest, AStepAnswersUntilItRunsPastTheBound) {
  ProgressTask task("stepper");
  EXPECT_EQ(StuckTask(kBound), std::nullopt) << "a step that just began";
  std::this_thread::sleep_for(2 * kBound);
  EXPECT_EQ(StuckTask(kBound), "stepper");
  {
    ProgressWaiting waiting;
    EXPECT_EQ(StuckTask(kBound), std::nullopt) << "waiting answers";
    std::this_thread::sleep_for(2 * kBound);
    EXPECT_EQ(StuckTask(kBound), std::nullopt) << "however long it lasts";
    {
      ProgressStep step;
      std::this_thread::sleep_for(2 * kBound);
      EXPECT_EQ(StuckTask(kBound), "stepper") << "a callback stuck inside the wait";
    }
    EXPECT_EQ(StuckTask(kBound), std::nullopt) << "back in the wait";
  }
  EXPECT_EQ(StuckTask(kBound), std::nullopt) << "the step after the wait is a new one";
}

TEST_F(LivenessTest, OnlyTasksThatTakePartAreAsked) {
  // Marks on a thread that took no part change nothing.
  {
    ProgressStep step;
    ProgressWaiting waiting;
  }
  std::promise<void> go;
  std::thread other([&] {
    ProgressTask task("other");
    go.get_future().wait();
  });
  std::this_thread::sleep_for(2 * kBound);
  EXPECT_EQ(StuckTask(kBound), "other");
  go.set_value();
  other.join();
  EXPECT_EQ(StuckTask(kBound), std::nullopt) << "a task that ended is asked no more";
}

}  // namespace
}  // namespace commons
