#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include "runtime/ThreadPool.h"

namespace runtime {

namespace detail {
struct Unit {};
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;
}  // namespace detail

// A cancellable unit of work: runs fn(std::stop_token) (or fn()) on a thread of its own or
// on a pool, with a stop source the handle controls. cancel() only requests the stop; the
// work notices it through its token. value() waits and returns the result or rethrows the
// work's exception (CancellationError for work that gave up).
// Destroying a Task cancels it and waits for the work to end, so no thread outlives its
// handle; never make the work wait for something that destroys its own handle. (A handle
// destroyed by its own work does not wait.)
// All methods but assignment may be called concurrently.
template <class T>
class Task {
 public:
  Task() = default;

  // Starts fn on a new thread.
  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, Task>) explicit Task(F&& fn)
      : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_, fn = std::forward<F>(fn)]() mutable { state->run(fn); });
  }

  // Starts fn on a worker of the pool; throws what the pool's post() throws, and then there is
  // no work to wait for.
  template <class F>
  static Task onPool(ThreadPool& pool, F&& fn) {
    auto state = std::make_shared<State>();
    pool.post([state, fn = std::forward<F>(fn)]() mutable { state->run(fn); });
    Task task;
    task.state_ = std::move(state);
    return task;
  }

  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~Task() { release(); }

  bool valid() const noexcept { return state_ != nullptr; }
  void cancel() noexcept { state_->stop.request_stop(); }
  bool isCancelled() const noexcept { return state_->stop.stop_requested(); }
  std::stop_token stopToken() const noexcept { return state_->stop.get_token(); }
  bool isDone() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }

  // Blocks until the work has ended.
  void wait() const {
    std::unique_lock lock(state_->mutex);
    state_->finished.wait(lock, [&] { return state_->done; });
  }

  // Waits, then returns the result or rethrows the work's exception. May be called again,
  // except for a result that can only be moved out.
  T value() const {
    wait();
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (std::is_copy_constructible_v<T>) {
      return *state_->result;
    } else if constexpr (!std::is_void_v<T>) {
      return std::move(*state_->result);
    }
  }

 private:
  struct State {
    std::stop_source stop;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread::id runner;
    std::optional<detail::Stored<T>> result;
    std::exception_ptr error;

    template <class F>
    void run(F& fn) {
      {
        std::lock_guard lock(mutex);
        runner = std::this_thread::get_id();
      }
      std::optional<detail::Stored<T>> produced;
      std::exception_ptr thrown;
      try {
        if constexpr (std::is_void_v<T>) {
          invoke(fn);
          produced.emplace();
        } else {
          produced.emplace(invoke(fn));
        }
      } catch (...) {
        thrown = std::current_exception();
      }
      std::lock_guard lock(mutex);
      result = std::move(produced);
      error = thrown;
      done = true;
      finished.notify_all();
    }

    template <class F>
    decltype(auto) invoke(F& fn) {
      if constexpr (std::is_invocable_v<F&, std::stop_token>) {
        return fn(stop.get_token());
      } else {
        return fn();
      }
    }
  };

  void release() noexcept {
    if (!state_) return;
    cancel();
    bool onRunner;
    {
      std::lock_guard lock(state_->mutex);
      onRunner = state_->runner == std::this_thread::get_id();
    }
    if (onRunner) {
      if (thread_.joinable()) thread_.detach();
    } else if (thread_.joinable()) {
      thread_.join();
    } else {
      wait();
    }
    state_.reset();
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Starts fn on a new thread: spawn([](std::stop_token token) { ... }).
template <class F>
auto spawn(F&& fn) {
  using Fn = std::decay_t<F>;
  if constexpr (std::is_invocable_v<Fn&, std::stop_token>) {
    return Task<std::invoke_result_t<Fn&, std::stop_token>>(std::forward<F>(fn));
  } else {
    return Task<std::invoke_result_t<Fn&>>(std::forward<F>(fn));
  }
}

}  // namespace runtime
