// Starting a thread without exceptions: a thread the system will not give
// is an error value, and whatever the thread's body throws is caught at its
// edge (commons/edge.h). Any thread may start one; the caller owns the
// std::thread it gets and joins or detaches it.
#pragma once

#include <functional>
#include <string_view>
#include <thread>

#include "commons/error.h"

namespace commons {

struct ThreadOptions {
  // The new thread starts with every signal blocked, whatever its creator's
  // mask, so that signals meant for the process go to the thread that waits
  // for them.
  bool block_signals = false;
};

// Starts `body` on a new thread. What `body` throws ends the thread, after
// `report` has been called with the error it became (on that thread; it may
// be empty). A thread that cannot be made fails with `what`, ": " and the
// system's text, as in "reader thread: Resource temporarily unavailable".
Result<std::thread> StartThread(std::string_view what, std::function<void()> body,
                                std::function<void(const Error&)> report,
                                ThreadOptions options = {});

}  // namespace commons
