#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace runtime {

// Runs jobs one at a time, in posting order, on one worker thread of its own: the executor
// of an actor-like object whose state only its jobs touch. Jobs may post further jobs.
// All methods may be called from any thread, also from inside a job.
class SerialExecutor {
 public:
  explicit SerialExecutor(std::string name = "serial");
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;
  // Runs every job posted so far (and those they post), then joins the worker.
  ~SerialExecutor();

  // Queues a job. Returns false (and drops the job) once shutdown() began, unless posted
  // from a job of this executor, which still runs before the worker ends. A job that
  // throws is a broken invariant: the process stops with a message.
  bool post(std::function<void()> job);

  // Queues fn and returns a future of its result or exception. After shutdown the future
  // holds a CancellationError.
  template <class F>
  auto submit(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto future = task->get_future();
    if (!post([task] { (*task)(); })) {
      std::promise<R> refused;
      refused.set_exception(cancelledError());
      return refused.get_future();
    }
    return future;
  }

  // Runs fn on the executor and waits for its result (rethrowing its exception); runs it
  // inline when called from a job of this executor.
  template <class F>
  auto run(F&& fn) -> std::invoke_result_t<std::decay_t<F>&> {
    if (isCurrent()) return fn();
    return submit(std::forward<F>(fn)).get();
  }

  // True on the executor's worker thread.
  bool isCurrent() const noexcept;

  // Waits until every job posted before this call has run. Must not be called from a job.
  void drain();

  // Stops accepting jobs, runs those already queued, joins the worker. Idempotent; must
  // not be called from a job.
  void shutdown();

 private:
  static std::exception_ptr cancelledError();
  void loop();

  std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  bool busy_ = false;
  // Serializes joining: shutdown() may be called from several threads at once.
  std::mutex joinMutex_;
  std::thread worker_;
};

}  // namespace runtime
