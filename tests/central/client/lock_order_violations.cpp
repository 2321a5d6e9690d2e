// Lock faults that the clang build must reject, against the connection's own
// declarations and the commons lock types. Each fault's line follows a comment
// "expect:" with the diagnostic it must draw; every other line must compile
// clean. Only lock_order_check.sh compiles this file; no target builds it.
#include <cstdint>

#include "central/client/transport/transport.h"
#include "central/client/websocket/conn.h"
#include "commons/cond_var.h"
#include "commons/mutex.h"
#include "commons/thread_annotations.h"

namespace lock_order_check {

using central::client::transport::Transport;
using central::client::websocket::Conn;

// The connection's write lock comes before its transport's SSL lock.
void InOrder(Conn& conn, Transport& link) {
  commons::MutexLock write(conn.write_mutex);
  commons::MutexLock ssl(link.ssl_mutex);
}

void Reversed(Conn& conn, Transport& link) {
  commons::MutexLock ssl(link.ssl_mutex);
  // expect: mutex 'write_mutex' must be acquired before 'ssl_mutex'
  commons::MutexLock write(conn.write_mutex);
}

// A write takes the write lock itself.
void WriteUnderWriteLock(Conn& conn) {
  commons::MutexLock write(conn.write_mutex);
  // expect: cannot call function 'WriteMessage' while mutex 'conn.write_mutex' is held
  (void)conn.WriteMessage(1, "ping");
}

// The order within one class, a guarded member, and waits on a CondVar.
class Pair {
 public:
  void InOrder() {
    commons::MutexLock outer(outer_);
    commons::MutexLock inner(inner_);
    ++value_;
  }
  void Reversed() {
    commons::MutexLock inner(inner_);
    // expect: mutex 'outer_' must be acquired before 'inner_'
    commons::MutexLock outer(outer_);
  }
  int Unlocked() {
    // expect: reading variable 'value_' requires holding mutex 'inner_'
    return value_;
  }
  void WaitHeld() {
    commons::MutexLock inner(inner_);
    while (value_ == 0) cv_.Wait(inner_);
  }
  void WaitUnlocked() {
    // expect: calling function 'Wait' requires holding mutex 'inner_' exclusively
    cv_.Wait(inner_);
  }

 private:
  commons::Mutex outer_;
  commons::Mutex inner_ ACQUIRED_AFTER(outer_);
  commons::CondVar cv_;
  int value_ GUARDED_BY(inner_) = 0;
};

}  // namespace lock_order_check
