// What an exception becomes at a thread's edge, and threads whose body
// throws.
#include "commons/edge.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commons/thread.h"

namespace commons {
namespace {

TEST(EdgeTest, EscapedExceptionsBecomeErrorsReportedOnce) {
  const struct {
    const char* name;
    void (*work)();
    std::string want;
  } cases[] = {
      {"bad_alloc", [] { throw std::bad_alloc(); }, "out of memory"},
      {"std::exception", [] { throw std::length_error("field value too large"); },
       "unexpected error: field value too large"},
      {"anything else", [] { throw 42; }, "unexpected error"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> reports;
    const Status ended = AtEdge(c.work, [&](const Error& e) { reports.push_back(e.message()); });
    ASSERT_FALSE(ended) << c.name;
    EXPECT_EQ(ended.error().message(), c.want) << c.name;
    EXPECT_EQ(reports, std::vector<std::string>{c.want}) << c.name;
  }
  // A failed allocation is the shared error itself, made before the work.
  EXPECT_TRUE(
      AtEdge([] { throw std::bad_alloc(); }, [](const Error&) {}).error().Is(ErrOutOfMemory()));

  int reported = 0;
  EXPECT_TRUE(AtEdge([] {}, [&](const Error&) { ++reported; }));
  EXPECT_EQ(reported, 0);
  // A report that throws too is dropped; the error still comes back.
  const Status twice = AtEdge([] { throw std::runtime_error("first"); },
                              [](const Error&) { throw std::runtime_error("second"); });
  EXPECT_EQ(twice.error().message(), "unexpected error: first");
}

TEST(ThreadTest, BodyThatThrowsEndsItsThreadAfterTheReport) {
  std::string report;
  std::thread::id reported_on;
  auto started = StartThread(
      "test thread", [] { throw std::runtime_error("from the body"); },
      [&](const Error& e) {
        report = e.message();
        reported_on = std::this_thread::get_id();
      });
  ASSERT_TRUE(started) << started.error().message();
  const std::thread::id id = started->get_id();
  started->join();
  EXPECT_EQ(report, "unexpected error: from the body");
  EXPECT_EQ(reported_on, id);

  // Without a report the thread still just ends.
  auto quiet = StartThread(
      "test thread", [] { throw 1; }, nullptr);
  ASSERT_TRUE(quiet);
  quiet->join();
}

}  // namespace
}  // namespace commons
