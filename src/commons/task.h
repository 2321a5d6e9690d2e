// A piece of work on a thread of its own, whose result is taken later: lets
// a caller run slow steps (a program to start, a file to sync) side by side.
// The thread receives no signals, whatever its creator's mask, so that it
// may be started before the process blocks its termination signals. When no
// thread can be had, the work runs at once in the caller.
//
// Work that throws fails instead: a result that can hold an Error (Result,
// Status) gets the error the exception became (commons/edge.h); any other
// result type has Get() throw it again, on the owner's thread.
//
// Owned by its creator; Get and the destructor wait for the work. Not to be
// shared between threads.
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "commons/edge.h"
#include "commons/error.h"
#include "commons/thread.h"

namespace commons {

template <class T>
class Task {
 public:
  Task() = default;
  template <class F>
  explicit Task(F work) : state_(std::make_unique<State>()) {
    State* state = state_.get();
    state->work = std::move(work);
    auto run = [state] { state->Run(); };
    auto started = StartThread("task", run, nullptr, ThreadOptions{.block_signals = true});
    if (started) {
      thread_ = std::move(*started);
    } else {
      run();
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
    std::unique_ptr<State> state = std::move(state_);
    if (state->escaped) std::rethrow_exception(state->escaped);
    return std::move(*state->result);
  }

 private:
  static constexpr bool kHoldsError = std::is_constructible_v<T, std::unexpected<Error>>;

  struct State {
    std::function<T()> work;
    std::optional<T> result;
    std::exception_ptr escaped;  // only for results that cannot hold an Error

    void Run() {
      if constexpr (kHoldsError) {
        auto ran = AtEdge([this] { result.emplace(work()); }, [](const Error&) {});
        if (!ran) result.emplace(std::unexpected<Error>(ran.error()));
      } else {
        try {
          result.emplace(work());
        } catch (...) {
          escaped = std::current_exception();
        }
      }
    }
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
