// The hand-over between Serve and Shutdown: stops taken, held past the
// deadline or released when Serve ends, and outcomes offered too late.
#include "commons/serve_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace commons {
namespace {

using namespace std::chrono_literals;

TEST(ServeControlTest, StopWhileNotRunningSucceedsAtOnce) {
  ServeControl control;
  EXPECT_TRUE(control.RequestStop(Context::WithTimeout(10s)).has_value());
  control.BeginServe();
  control.EndServe();
  EXPECT_TRUE(control.RequestStop(Context::WithTimeout(10s)).has_value());
}

TEST(ServeControlTest, StopTakenByWaitingServe) {
  ServeControl control;
  control.BeginServe();
  auto serve = std::async(std::launch::async, [&] {
    auto taken = control.Wait();
    control.EndServe();
    return taken.kind;
  });
  EXPECT_TRUE(control.RequestStop(Context::WithTimeout(5s)).has_value());
  EXPECT_EQ(serve.get(), ServeControl::Taken::kStop);
}

TEST(ServeControlTest, StopHeldPastTheDeadlineIsTakenLater) {
  ServeControl control;
  control.BeginServe();  // still dialling
  const auto start = std::chrono::steady_clock::now();
  auto stopped = control.RequestStop(Context::WithTimeout(100ms));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().Is(ErrDeadlineExceeded()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  // Serve reaches its wait afterwards and finds the request.
  EXPECT_EQ(control.Wait().kind, ServeControl::Taken::kStop);
  control.EndServe();
}

TEST(ServeControlTest, ServeEndingReleasesAWaitingStop) {
  ServeControl control;
  control.BeginServe();
  auto stop =
      std::async(std::launch::async, [&] { return control.RequestStop(Context::WithTimeout(5s)); });
  std::this_thread::sleep_for(50ms);
  control.EndServe();  // a dial failed: Serve returns without its wait
  EXPECT_TRUE(stop.get().has_value());
}

TEST(ServeControlTest, OutcomeHeldOnTheWayDroppedAfterwards) {
  ServeControl control;
  control.OfferSuccess();  // not running: dropped
  control.BeginServe();
  control.OfferFailure(Error("This probe have been denied from Nimbrel"));
  control.OfferSuccess();  // one is already held: dropped
  auto taken = control.Wait();
  EXPECT_EQ(taken.kind, ServeControl::Taken::kFailure);
  EXPECT_EQ(taken.error->message(), "This probe have been denied from Nimbrel");
  control.EndServe();
  control.OfferSuccess();  // returns at once
  control.BeginServe();
  control.OfferSuccess();
  EXPECT_EQ(control.Wait().kind, ServeControl::Taken::kSuccess);
  control.EndServe();
}

}  // namespace
}  // namespace commons
