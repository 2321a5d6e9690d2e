// Whether the agent's tasks still make progress (answer), for the service
// manager's watchdog.
//
// What "answer" means: a task's life is a row of steps (a dial, a save, one
// message's callbacks) between waits for something from outside (the
// server's next message, an operator's verdict, a delay, a stop request). A
// task answers while it waits, however long that lasts, and while the step
// it is in has not yet lasted longer than a bound. So an agent that idles
// for days waiting for an acceptance answers, and one whose background task
// is stuck in a step, or whose reader is stuck in a callback, stops
// answering once that step has run past the bound.
//
// A task takes part by holding a ProgressTask on its own thread for as long
// as it runs; it starts in a step. Its waits are marked with
// ProgressWaiting, and a step that runs inside a wait (a callback the read
// itself runs) with ProgressStep. Marks on a thread that takes no part do
// nothing. Until EnableProgress() nothing is recorded at all, and every
// mark returns at once: an agent without a watchdog pays one thread-local
// load per mark.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace commons {

// Turns the records on, for tasks that start from then on. Any thread; call
// it before the tasks start.
void EnableProgress();

// Registers the calling thread as a task named `name` (a literal) until the
// object goes. Held on that thread only.
class ProgressTask {
 public:
  explicit ProgressTask(const char* name);
  ~ProgressTask();
  ProgressTask(const ProgressTask&) = delete;
  ProgressTask& operator=(const ProgressTask&) = delete;

  struct Slot;

 private:
  Slot* slot_ = nullptr;
  Slot* outer_ = nullptr;  // the thread's task before this one, restored at the end
};

// Around a wait for something from outside: the task is in no step until it
// ends; then a new step begins.
class ProgressWaiting {
 public:
  ProgressWaiting();
  ~ProgressWaiting();
  ProgressWaiting(const ProgressWaiting&) = delete;
  ProgressWaiting& operator=(const ProgressWaiting&) = delete;

 private:
  ProgressTask::Slot* slot_ = nullptr;
  int64_t saved_ = 0;
};

// Around a step that runs inside a wait; outside one it changes nothing.
class ProgressStep {
 public:
  ProgressStep();
  ~ProgressStep();
  ProgressStep(const ProgressStep&) = delete;
  ProgressStep& operator=(const ProgressStep&) = delete;

 private:
  ProgressTask::Slot* slot_ = nullptr;
  int64_t saved_ = 0;
};

// The name of a task whose current step began more than `bound` ago, or
// none when every task answers. Any thread.
std::optional<std::string> StuckTask(std::chrono::nanoseconds bound);

}  // namespace commons
