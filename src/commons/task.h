// A piece of work on a thread of its own, whose result is taken later: lets
// a caller run slow steps (a program to start, a file to sync) side by side.
// The thread receives no signals, whatever its creator's mask, so that it
// may be started before the process blocks its termination signals. When no
// thread can be had, the work runs at once in the caller.
//
// Owned by its creator; Get and the destructor wait for the work. Not to be
// shared between threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace commons {

namespace detail {
// Starts `body` on a new thread with every signal blocked; false (and
// `thread` untouched) when the thread cannot be made.
bool StartThread(std::thread& thread, std::function<void()> body);
}  // namespace detail

template <class T>
class Task {
 public:
  Task() = default;
  template <class F>
  explicit Task(F work) : state_(std::make_unique<State>()) {
    State* state = state_.get();
    state->work = std::move(work);
    if (!detail::StartThread(thread_, [state] { state->result.emplace(state->work()); })) {
      state->result.emplace(state->work());
    }
  }
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    Wait();
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
    return *this;
  }
  ~Task() { Wait(); }

  // Whether work was started and its result not yet taken.
  bool valid() const { return state_ != nullptr; }
  // Waits for the work and hands out its result; once.
  T Get() {
    Wait();
    T result = std::move(*state_->result);
    state_.reset();
    return result;
  }

 private:
  struct State {
    std::function<T()> work;
    std::optional<T> result;
  };
  void Wait() {
    if (thread_.joinable()) thread_.join();
  }

  std::unique_ptr<State> state_;  // stable for the thread while it runs
  std::thread thread_;
};

template <class F>
Task(F) -> Task<std::invoke_result_t<F&>>;

}  // namespace commons
