#include "runtime/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <string>
#include <system_error>

#include "runtime/Fatal.h"

namespace runtime {
namespace {

thread_local const ThreadPool* currentPool = nullptr;

// One parallel-for in flight. Workers and the caller claim chunks by index, so the caller
// finishes the work by itself when every worker is busy elsewhere.
struct ChunkRun {
  const std::function<void(std::size_t, std::size_t)>* body;
  std::vector<std::size_t> bounds;
  std::vector<std::exception_ptr> errors;
  std::atomic<std::size_t> nextChunk{0};
  std::mutex mutex;
  std::condition_variable finished;
  std::size_t remaining;

  std::size_t chunkCount() const { return bounds.size() - 1; }

  // Runs chunks until none is left to claim.
  void work() {
    for (;;) {
      std::size_t k = nextChunk.fetch_add(1);
      if (k >= chunkCount()) return;
      try {
        (*body)(bounds[k], bounds[k + 1]);
      } catch (...) {
        errors[k] = std::current_exception();
      }
      std::lock_guard lock(mutex);
      if (--remaining == 0) finished.notify_all();
    }
  }
};

}  // namespace

ThreadPool::ThreadPool(std::size_t threadCount) {
  threadCount = std::max<std::size_t>(threadCount, 1);
  workers_.reserve(threadCount);
  std::lock_guard lock(mutex_);
  while (workers_.size() < threadCount && startWorker()) {
  }
}

bool ThreadPool::startWorker() {
  try {
    workers_.emplace_back([this] { loop(); });
  } catch (const std::system_error&) {
    return false;
  }
  size_.store(workers_.size(), std::memory_order_relaxed);
  return true;
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Workers are only added under the lock, and never once stopping_ is set.
  for (auto& worker : workers_) {
    // A worker that ends the process (exit() from a job) cannot wait for itself.
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else {
      worker.join();
    }
  }
}

ThreadPool& ThreadPool::shared() {
  static ThreadPool pool(std::thread::hardware_concurrency());
  return pool;
}

bool ThreadPool::isWorker() const noexcept {
  return currentPool == this;
}

void ThreadPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) fatal("ThreadPool: post() during destruction");
    if (workers_.empty() && !startWorker()) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "no thread could be started for the job");
    }
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void ThreadPool::loop() {
  currentPool = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& error) {
      fatal(std::string("ThreadPool: a job threw: ") + error.what());
    } catch (...) {
      fatal("ThreadPool: a job threw a non-standard exception");
    }
    job = nullptr;
    lock.lock();
  }
}

std::vector<std::size_t> ThreadPool::partition(std::size_t begin, std::size_t end,
                                               std::size_t maxChunks, std::size_t minChunk) {
  std::vector<std::size_t> bounds{begin};
  if (end <= begin) {
    bounds.push_back(begin);
    return bounds;
  }
  std::size_t n = end - begin;
  minChunk = std::max<std::size_t>(minChunk, 1);
  std::size_t chunks =
      std::clamp<std::size_t>(n / minChunk, 1, std::max<std::size_t>(maxChunks, 1));
  std::size_t base = n / chunks;
  std::size_t extra = n % chunks;
  std::size_t at = begin;
  for (std::size_t k = 0; k < chunks; ++k) {
    at += base + (k < extra ? 1 : 0);
    bounds.push_back(at);
  }
  return bounds;
}

void ThreadPool::parallelForChunks(std::size_t begin, std::size_t end,
                                   const std::function<void(std::size_t, std::size_t)>& body,
                                   std::size_t minChunk) {
  if (end <= begin) return;
  std::size_t maxChunks = isWorker() ? 1 : size();
  auto run = std::make_shared<ChunkRun>();
  run->bounds = partition(begin, end, maxChunks, minChunk);
  if (run->chunkCount() == 1) {
    body(begin, end);
    return;
  }
  run->body = &body;
  run->errors.resize(run->chunkCount());
  run->remaining = run->chunkCount();
  for (std::size_t k = 1; k < run->chunkCount(); ++k) post([run] { run->work(); });
  run->work();
  {
    std::unique_lock lock(run->mutex);
    run->finished.wait(lock, [&] { return run->remaining == 0; });
  }
  // The errors leave the shared run, which a worker may release last, so that the exception
  // thrown here is released on this thread only (its count lives in the uninstrumented
  // C++ run-time library, where ThreadSanitizer cannot see it).
  const std::vector<std::exception_ptr> errors = std::move(run->errors);
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace runtime
