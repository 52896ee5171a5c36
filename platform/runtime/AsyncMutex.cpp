/*
 * Passes ownership in queue order under one internal mutex: while anyone waits, locked_ stays true
 * across a release and unlock() marks the front waiter granted instead.
 */
#include "runtime/AsyncMutex.h"

#include "runtime/Cancellation.h"
#include "runtime/Fatal.h"

namespace runtime {

void AsyncMutex::lock() {
  lock(std::stop_token());
}

void AsyncMutex::lock(std::stop_token token) {
  std::unique_lock guard(mutex_);
  if (!locked_) {
    if (token.stop_requested()) throw CancellationError();
    locked_ = true;
    return;
  }
  // Lives on the waiting thread's stack, so its pointer must leave waiters_ before this call ends.
  Waiter self;
  auto position = waiters_.insert(waiters_.end(), &self);
  handedOver_.wait(guard, token, [&] { return self.granted; });
  // A grant beats a stop, and unlock() has already popped the entry.
  if (self.granted) return;
  waiters_.erase(position);
  throw CancellationError();
}

bool AsyncMutex::try_lock() {
  std::lock_guard guard(mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::unlock() {
  {
    std::lock_guard guard(mutex_);
    if (!locked_) fatal("AsyncMutex: unlock() of a lock that is not held");
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    waiters_.front()->granted = true;
    waiters_.pop_front();
  }
  // Waiters share one condition, so all wake and recheck their own flag.
  handedOver_.notify_all();
}

bool AsyncMutex::isLocked() const {
  std::lock_guard guard(mutex_);
  return locked_;
}

std::size_t AsyncMutex::waiterCount() const {
  std::lock_guard guard(mutex_);
  return waiters_.size();
}

}  // namespace runtime
