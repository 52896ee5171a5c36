#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace runtime {

// A fixed set of worker threads taking jobs first in, first out, and a parallel-for over
// index ranges. All methods may be called concurrently.
class ThreadPool {
 public:
  // threadCount 0 means one. Threads the system refuses to start (out of threads) are left out:
  // the pool runs with those that started, and a parallel-for with none runs on its caller.
  explicit ThreadPool(std::size_t threadCount);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Runs the jobs already queued, then joins every worker.
  ~ThreadPool();

  // The process-wide pool with one thread per hardware thread. It is joined at exit, after
  // the jobs in flight have ended.
  static ThreadPool& shared();

  // The workers that run; at most the count asked for.
  std::size_t size() const noexcept { return size_.load(std::memory_order_relaxed); }
  // True on one of this pool's worker threads.
  bool isWorker() const noexcept;

  // Queues a job. A job that throws stops the process: use submit() for work that may fail.
  // A pool without a worker first tries to start one; when the system refuses, the job is
  // dropped and std::system_error thrown.
  void post(std::function<void()> job);

  template <class F>
  auto submit(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto future = task->get_future();
    post([task] { (*task)(); });
    return future;
  }

  // Calls body(chunkBegin, chunkEnd) over [begin, end) cut into contiguous chunks. The cut
  // depends only on the range, minChunk and size(): at most size() chunks, none shorter
  // than minChunk (except a range shorter than that), sizes differing by at most one,
  // earlier chunks the longer. The calling thread runs the first chunk and waits for the
  // rest. Runs inline, in one chunk, when the range is not longer than minChunk, when the
  // pool has one thread, or when called from a worker of this pool. If chunks throw, every
  // chunk still finishes and the exception of the lowest chunk is rethrown.
  void parallelForChunks(std::size_t begin, std::size_t end,
                         const std::function<void(std::size_t, std::size_t)>& body,
                         std::size_t minChunk = 1);

  // Calls fn(i) for every i in [begin, end), partitioned as parallelForChunks().
  template <class F>
  void parallelFor(std::size_t begin, std::size_t end, F&& fn, std::size_t minChunk = 1) {
    parallelForChunks(
        begin, end,
        [&fn](std::size_t chunkBegin, std::size_t chunkEnd) {
          for (std::size_t i = chunkBegin; i < chunkEnd; ++i) fn(i);
        },
        minChunk);
  }

  // The chunk boundaries parallelForChunks() uses: chunk k is [bounds[k], bounds[k + 1]).
  static std::vector<std::size_t> partition(std::size_t begin, std::size_t end,
                                            std::size_t maxChunks, std::size_t minChunk);

 private:
  void loop();
  // Starts one more worker; false when the system refuses. Called with mutex_ held.
  bool startWorker();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::atomic<std::size_t> size_{0};
};

// parallelFor on the shared pool.
template <class F>
void parallelFor(std::size_t begin, std::size_t end, F&& fn, std::size_t minChunk = 1) {
  ThreadPool::shared().parallelFor(begin, end, std::forward<F>(fn), minChunk);
}

}  // namespace runtime
