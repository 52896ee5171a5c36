#include "runtime/TimerQueue.h"

#include "runtime/Fatal.h"

namespace runtime {

TimerQueue::TimerQueue(Clock& clock) : clock_(clock) {
  thread_ = std::thread([this] { loop(); });
}

TimerQueue::~TimerQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    timers_.clear();
    deadlines_.clear();
    sleepStop_.request_stop();
  }
  wake_.notify_all();
  if (thread_.get_id() == std::this_thread::get_id())
    fatal("TimerQueue destroyed by its own action");
  thread_.join();
}

TimerQueue::Id TimerQueue::schedule(Clock::Duration delay, std::function<void()> action) {
  const auto deadline = clock_.now() + delay;
  {
    std::lock_guard lock(mutex_);
    const Id id = nextID_++;
    const Key key{deadline, id};
    timers_.emplace(key, std::move(action));
    deadlines_.emplace(id, deadline);
    // A sleep for a later timer is cut short so the thread sleeps for this one instead.
    if (sleepingFor_ && key < *sleepingFor_) sleepStop_.request_stop();
    wake_.notify_all();
    return id;
  }
}

bool TimerQueue::cancel(Id id) {
  std::unique_lock lock(mutex_);
  const auto found = deadlines_.find(id);
  if (found == deadlines_.end()) return false;
  const Key key{found->second, id};
  deadlines_.erase(found);
  timers_.erase(key);
  if (sleepingFor_ == key && thread_.get_id() != std::this_thread::get_id()) {
    sleepStop_.request_stop();
    slept_.wait(lock, [&] { return sleepingFor_ != key; });
  }
  return true;
}

std::size_t TimerQueue::pendingCount() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

void TimerQueue::loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (timers_.empty()) {
      wake_.wait(lock, [&] { return stopping_ || !timers_.empty(); });
      continue;
    }
    const Key next = timers_.begin()->first;
    sleepingFor_ = next;
    sleepStop_ = std::stop_source();
    const auto token = sleepStop_.get_token();
    lock.unlock();
    const bool reached = clock_.sleepUntil(next.first, token);
    lock.lock();
    sleepingFor_.reset();
    slept_.notify_all();
    // A sleep cut short for an earlier timer may also have reached its own deadline when the
    // thread wakes: the earliest timer is taken again, so that timers fire in deadline order.
    if (!reached || token.stop_requested()) continue;
    const auto due = timers_.find(next);
    if (due == timers_.end()) continue;
    auto action = std::move(due->second);
    timers_.erase(due);
    deadlines_.erase(next.second);
    lock.unlock();
    action();
    action = nullptr;
    lock.lock();
  }
}

}  // namespace runtime
