// The run of the agent: the background task serving the current handler,
// the wait for a termination signal and the shutdown within the deadline.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "commons/error.h"
#include "commons/handler.h"

// The namespace of src/main: "main" itself would clash with ::main.
namespace main_unit {

// The current handler: the only value the main task and the background task
// share. The slot also keeps every handler it has held: the reader tasks of
// their connections, which are never closed, use them until the process
// ends. So the slot must live until then too; its owner ends the process
// without destroying it.
class HandlerSlot {
 public:
  void Set(std::shared_ptr<commons::Handler> handler);
  std::shared_ptr<commons::Handler> Get() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<commons::Handler> handler_;
  std::vector<std::shared_ptr<commons::Handler>> kept_;
};

using ProbeFactory = std::function<commons::Result<std::shared_ptr<commons::Handler>>()>;

inline constexpr std::chrono::nanoseconds kShutdownDeadline = std::chrono::seconds(5);

// SIGHUP, SIGINT, SIGTERM and SIGQUIT. Blocked in the main thread before any
// other thread starts, so that every thread inherits the mask and the
// signals wait, pending, for the main task's sigwait; until then they keep
// their default effect.
sigset_t TerminationSignals();
void BlockTerminationSignals();

// The background task: serves the admission handler in the slot, then the
// probe connections made by `make_probe`.
void RunBackground(HandlerSlot& slot, const ProbeFactory& make_probe);

// Starts the background task, waits for the first termination signal and
// asks the current handler to stop within `deadline`. Returns when the
// shutdown step is over; the caller flushes the logger and ends the process
// with status 0. The termination signals must already be blocked.
void RunAgent(HandlerSlot& slot, ProbeFactory make_probe,
              std::chrono::nanoseconds deadline = kShutdownDeadline);

}  // namespace main_unit
