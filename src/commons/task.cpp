// Threads for Task: made with every signal blocked, so that signals meant
// for the process go to the thread that waits for them.
#include "commons/task.h"

#include <signal.h>

#include <system_error>

namespace commons::detail {

bool StartThread(std::thread& thread, std::function<void()> body) {
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  bool started = true;
  try {
    thread = std::thread(std::move(body));
  } catch (const std::system_error&) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
}

}  // namespace commons::detail
