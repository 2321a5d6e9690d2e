// The hand-over between a handler's Serve, its Shutdown and the tasks that
// deliver an outcome to it (an acceptance or a denial). Nothing handed over
// blocks its sender without end: a stop request waits at most until the
// context's deadline, and an outcome offered when Serve is not on its way to
// its wait is dropped at once.
#pragma once

#include <optional>

#include "commons/cond_var.h"
#include "commons/context.h"
#include "commons/error.h"
#include "commons/mutex.h"
#include "commons/thread_annotations.h"

namespace commons {

class ServeControl {
 public:
  // What Serve's wait took.
  struct Taken {
    enum Kind { kStop, kSuccess, kFailure } kind;
    std::optional<Error> error;  // for kFailure
  };

  // Serve has started; call EndServe on every way out.
  void BeginServe();
  void EndServe();

  // Serve's wait: blocks until a stop request or an outcome is there. When
  // several are, one of them is taken at random. For the watchdog it is a
  // wait, not a step (commons/progress.h).
  Taken Wait();

  // Offers an outcome to a running Serve. Held for it while it is on its way
  // to its wait; dropped when Serve is not running or already holds one.
  void OfferSuccess();
  void OfferFailure(const Error& error);

  // Shutdown's side. Success at once when Serve is not running; otherwise the
  // request is held until Serve takes it (success) or ends, or until the
  // deadline passes (the context's error; the request stays held).
  Status RequestStop(const Context& ctx);

 private:
  Mutex mutex_;
  CondVar cv_;
  bool running_ GUARDED_BY(mutex_) = false;
  bool stop_held_ GUARDED_BY(mutex_) = false;
  unsigned stops_taken_ GUARDED_BY(mutex_) = 0;
  std::optional<Taken> outcome_ GUARDED_BY(mutex_);
  unsigned seed_ GUARDED_BY(mutex_) = 0x9e3779b9u;
};

}  // namespace commons
