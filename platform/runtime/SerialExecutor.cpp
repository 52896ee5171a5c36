/*
 * Feeds queued jobs to a single worker thread, which takes them from the front one at a time.
 * Callers and the worker share the queue and flags under mutex_; wake_ tells the worker of a new
 * job or a stop, and idle_ tells drain() that nothing is queued or running. Once shutdown() has
 * begun, the worker leaves its loop only when the queue is empty.
 */
#include "runtime/SerialExecutor.h"

#include <exception>
#include <string>

#include "runtime/Cancellation.h"
#include "runtime/Fatal.h"

namespace runtime {
namespace {

// The executor whose worker is the calling thread. Kept per thread so that asking never
// reads the worker's thread object, which shutdown() changes when it joins.
thread_local const SerialExecutor* currentExecutor = nullptr;

}  // namespace

SerialExecutor::SerialExecutor(std::string name) : name_(std::move(name)) {
  worker_ = std::thread([this] { loop(); });
}

SerialExecutor::~SerialExecutor() {
  shutdown();
}

bool SerialExecutor::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && !isCurrent()) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

bool SerialExecutor::isCurrent() const noexcept {
  return currentExecutor == this;
}

void SerialExecutor::drain() {
  if (isCurrent()) fatal("SerialExecutor '" + name_ + "': drain() called from its own job");
  std::unique_lock lock(mutex_);
  // busy_ covers a job that has left the queue but is still running.
  idle_.wait(lock, [&] { return jobs_.empty() && !busy_; });
}

void SerialExecutor::shutdown() {
  if (isCurrent()) fatal("SerialExecutor '" + name_ + "': shutdown() called from its own job");
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  // Joining under mutex_ instead would deadlock, as the worker needs it to finish.
  std::lock_guard join(joinMutex_);
  if (worker_.joinable()) worker_.join();
}

std::exception_ptr SerialExecutor::cancelledError() {
  return std::make_exception_ptr(CancellationError());
}

void SerialExecutor::loop() {
  currentExecutor = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
    if (jobs_.empty()) break;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    lock.unlock();
    try {
      job();
    } catch (const std::exception& error) {
      fatal("SerialExecutor '" + name_ + "': a job threw: " + error.what());
    } catch (...) {
      fatal("SerialExecutor '" + name_ + "': a job threw a non-standard exception");
    }
    // Destroys the job's captures while unlocked, so their destructors may post, and before busy_
    // clears, so drain() also waits for them.
    job = nullptr;
    lock.lock();
    busy_ = false;
    if (jobs_.empty()) idle_.notify_all();
  }
  idle_.notify_all();
}

}  // namespace runtime
