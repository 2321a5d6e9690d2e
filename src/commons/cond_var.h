// A condition variable that waits on a commons::Mutex, so that the analysis
// knows the lock is held before and after the wait. It is std::condition_variable
// on the mutex underneath: std::condition_variable_any would do too, but it
// allocates at construction and takes a lock of its own on every wait and
// notification, and a client makes one queue (so one of these) per call.
// Any thread may use it; it may not be copied or moved.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "commons/mutex.h"
#include "commons/thread_annotations.h"

namespace commons {

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Lets go of `mu` while it waits and holds it again when it returns. It may
  // return without a notification: wait in a loop on the condition, which the
  // analysis then checks like any other use of what `mu` guards.
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();  // still held: the caller's lock lets go of it
  }

  // The same, ending at `deadline` at the latest: false when it has passed.
  bool WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }

  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace commons
