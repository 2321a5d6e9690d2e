// Threads that neither throw when they cannot be made nor let an exception
// out of their body.
#include "commons/thread.h"

#include <signal.h>

#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "commons/edge.h"

namespace commons {

// Blocks signals in the caller, when asked, just long enough for the new thread to inherit that
// mask, and turns a refused thread into an error value.
Result<std::thread> StartThread(std::string_view what, std::function<void()> body,
                                std::function<void(const Error&)> report, ThreadOptions options) {
  sigset_t all, previous;
  if (options.block_signals) {
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
  }
  Result<std::thread> started = std::thread();
  try {
    // Both callables move into the thread's own closure, since the thread may outlast this call.
    started = std::thread([body = std::move(body), report = std::move(report)]() mutable {
      (void)AtEdge(body, [&report](const Error& e) {
        if (report) report(e);
      });
    });
  } catch (const std::system_error& e) {
    started = Fail(std::string(what) + ": " + std::strerror(e.code().value()));
  }
  // The catch above falls through to here, so a refused thread also leaves the caller with its
  // earlier mask.
  if (options.block_signals) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
}

}  // namespace commons
