// A mutex the thread-safety analysis knows (libstdc++'s std::mutex carries no
// annotations), and the scoped lock that goes with it. Any thread may use
// them; neither may be copied or moved.
#pragma once

#include <mutex>

#include "commons/thread_annotations.h"

namespace commons {

class CondVar;

class CAPABILITY("mutex") Mutex {
 public:
  // Constant-initialised, so that a global one may be used before any
  // constructor has run.
  constexpr Mutex() noexcept = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;  // waits on mu_ itself
  std::mutex mu_;
};

// Holds `mu` for the lifetime of the object.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace commons
