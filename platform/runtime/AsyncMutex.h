#pragma once

#include <condition_variable>
#include <list>
#include <mutex>
#include <stop_token>
#include <type_traits>

namespace runtime {

// A mutual-exclusion lock that hands itself to waiters in the order in which they asked
// (first in, first out): unlock() passes ownership straight to the oldest waiter, so a new
// caller never overtakes one already waiting. Not reentrant. Waiting blocks the calling
// thread. Meets the Lockable requirements (std::unique_lock works). Thread-safe.
class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Returns once the caller owns the lock.
  void lock();
  // As lock(), but gives up when a stop is requested on the token: the caller leaves the
  // queue and CancellationError is thrown. Ownership handed over before the stop wins.
  void lock(std::stop_token token);
  // Takes the lock only if it is free and nobody waits.
  bool try_lock();
  // Releases the lock or passes it to the oldest waiter.
  void unlock();

  bool isLocked() const;
  std::size_t waiterCount() const;

  // Runs body while holding the lock; the lock is released whether it returns or throws.
  template <class F>
  auto withLock(F&& body) -> std::invoke_result_t<F&> {
    lock();
    Unlocker unlocker{this};
    return body();
  }
  template <class F>
  auto withLock(std::stop_token token, F&& body) -> std::invoke_result_t<F&> {
    lock(token);
    Unlocker unlocker{this};
    return body();
  }

 private:
  struct Unlocker {
    AsyncMutex* mutex;
    ~Unlocker() { mutex->unlock(); }
  };
  struct Waiter {
    bool granted = false;
  };

  mutable std::mutex mutex_;
  std::condition_variable_any handedOver_;
  std::list<Waiter*> waiters_;
  bool locked_ = false;
};

// RAII ownership of an AsyncMutex.
class AsyncMutexGuard {
 public:
  explicit AsyncMutexGuard(AsyncMutex& mutex) : mutex_(&mutex) { mutex.lock(); }
  // Throws CancellationError if the token is stopped before the lock is handed over.
  AsyncMutexGuard(AsyncMutex& mutex, std::stop_token token) : mutex_(&mutex) { mutex.lock(token); }
  AsyncMutexGuard(const AsyncMutexGuard&) = delete;
  AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
  ~AsyncMutexGuard() { mutex_->unlock(); }

 private:
  AsyncMutex* mutex_;
};

}  // namespace runtime
