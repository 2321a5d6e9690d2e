// Runs the agent's lifecycle with handlers of the test's choosing, so the
// lifecycle test can drive it as a real process with real signals.
//   lifecycle_helper stops | fails | never | probe-fails | probe-stops |
//                    probe-out-of-memory | early | notify | notify-hangs
// The notify modes tell the service manager in NOTIFY_SOCKET; in
// notify-hangs the admission waits half a second, then hangs in a step.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "commons/progress.h"
#include "main/lifecycle.h"
#include "main/notifier.h"
#include "shared/logging/logger.h"

namespace {

using commons::Context;
using commons::Status;

// Serves until asked to stop, or until `forever` says it never stops.
class TestHandler : public commons::Handler {
 public:
  TestHandler(std::string name, bool fail, bool forever, bool admitted = false, bool hangs = false)
      : name_(std::move(name)),
        fail_(fail),
        forever_(forever),
        admitted_(admitted),
        hangs_(hangs) {}

  Status Serve() override {
    std::unique_lock lock(mu_);
    running_ = true;
    std::printf("%s serving\n", name_.c_str());
    std::fflush(stdout);
    if (fail_) {
      running_ = false;
      return commons::Fail(name_ + " failed");
    }
    if (hangs_) {
      {
        commons::ProgressWaiting waiting;
        cv_.wait_for(lock, std::chrono::milliseconds(500), [&] { return stop_; });
      }
      std::printf("%s hanging\n", name_.c_str());
      std::fflush(stdout);
      // A step that does not end until the stop.
      cv_.wait(lock, [&] { return stop_; });
    } else {
      // A wait for the verdict, as a handler's is.
      commons::ProgressWaiting waiting;
      cv_.wait(lock, [&] { return stop_ && !forever_; });
    }
    running_ = false;
    cv_.notify_all();
    if (admitted_) return {};
    return commons::Fail("Shutting down");
  }

  Status Shutdown(const Context& ctx) override {
    std::unique_lock lock(mu_);
    if (!running_) return {};
    stop_ = true;
    cv_.notify_all();
    if (!cv_.wait_until(lock, *ctx.deadline(), [&] { return !running_; })) {
      return commons::Fail(commons::ErrDeadlineExceeded());
    }
    return {};
  }

 private:
  std::string name_;
  bool fail_, forever_, admitted_, hangs_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false, stop_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "stops";
  shared::logging::Setup();
  if (mode == "early") {
    std::printf("starting\n");
    std::fflush(stdout);
    sleep(5);
  }
  main_unit::HandlerSlot slot;
  if (mode.rfind("notify", 0) == 0) {
    // As main.cpp makes them, from the environment.
    const auto notify = main_unit::TakeNotifySettings();
    static auto notifier = main_unit::NotifierFor(notify.socket);
    static std::unique_ptr<main_unit::Watchdog> watchdog;
    if (notifier && notify.watchdog) {
      watchdog = std::make_unique<main_unit::Watchdog>(*notifier, *notify.watchdog);
    }
    static main_unit::RoundStory story({.notifier = notifier.get()});
    slot.Set(
        std::make_shared<TestHandler>("admission", false, false, false, mode == "notify-hangs"));
    main_unit::BlockTerminationSignals();
    std::printf("ready\n");
    std::fflush(stdout);
    main_unit::RunAgent(
        slot, std::make_shared<main_unit::Reconnection>(main_unit::ReconnectSettings{}, &story),
        main_unit::Road{}, {.watchdog = watchdog.get()});
    std::printf("ended\n");
    std::fflush(stdout);
    std::_Exit(0);
  }
  slot.Set(std::make_shared<TestHandler>("admission", mode == "fails", mode == "never"));
  main_unit::ProbeFactory make_probe = [&]() -> commons::Result<std::shared_ptr<commons::Handler>> {
    if (mode == "probe-fails") return commons::Fail("probe.json is broken");
    if (mode == "probe-out-of-memory") throw std::bad_alloc();
    return std::make_shared<TestHandler>("probe", false, false);
  };
  if (mode.rfind("probe", 0) == 0) {
    // The admission succeeds at once.
    slot.Set(std::make_shared<TestHandler>("admission", false, false, true));
    auto admitted = slot.Get();
    main_unit::BlockTerminationSignals();
    std::printf("ready\n");
    std::fflush(stdout);
    std::thread([admitted] {
      // Let Serve start before it is stopped.
      usleep(100000);
      admitted->Shutdown(Context::WithTimeout(std::chrono::seconds(1)));
    }).detach();
    main_unit::RunAgent(slot, make_probe);
  } else {
    main_unit::BlockTerminationSignals();
    std::printf("ready\n");
    std::fflush(stdout);
    main_unit::RunAgent(slot, make_probe);
  }
  std::printf("ended\n");
  shared::logging::Log().Sync();
  std::fflush(stdout);
  std::_Exit(0);
}
