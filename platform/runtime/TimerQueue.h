#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "runtime/Clock.h"

namespace runtime {

// Calls actions at deadlines of one clock, all on one thread of its own that the queue starts
// when it is made: any number of pending timers cost no thread each, and scheduling never
// creates one. Actions due at the same instant run in scheduling order, one at a time; an
// action must not block. The clock must outlive the queue. All methods may be called
// concurrently, also from inside an action.
class TimerQueue {
 public:
  using Id = std::uint64_t;

  // Throws std::system_error when the thread cannot be started.
  explicit TimerQueue(Clock& clock);
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;
  // Drops every pending timer and joins the thread (waiting for an action that runs). Must not
  // be called from inside an action.
  ~TimerQueue();

  // Calls action once, delay after now on the clock, unless cancelled first.
  Id schedule(Clock::Duration delay, std::function<void()> action);
  // True exactly when it prevented the firing; the action then never runs. Returns once the
  // thread no longer sleeps for this timer.
  bool cancel(Id id);
  // Timers scheduled and neither fired nor cancelled.
  std::size_t pendingCount() const;

 private:
  using Key = std::pair<Clock::Duration, Id>;

  void loop();

  Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable slept_;
  std::map<Key, std::function<void()>> timers_;
  std::map<Id, Clock::Duration> deadlines_;
  Id nextID_ = 1;
  // The timer the thread sleeps for, with the stop source that cuts that sleep short.
  std::optional<Key> sleepingFor_;
  std::stop_source sleepStop_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace runtime
