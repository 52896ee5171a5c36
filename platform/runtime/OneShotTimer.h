#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "runtime/Clock.h"

namespace runtime {

// Calls an action once, on a thread of its own, when a clock reaches a deadline, unless
// cancelled first. cancel() returns true exactly when it prevented the firing; after such a
// cancel the action never runs. The clock must outlive the timer. Thread-safe.
class OneShotTimer {
 public:
  OneShotTimer(Clock& clock, Clock::Duration delay, std::function<void()> action);
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;
  // Cancels, then joins the timer thread (waiting for an action that is already running).
  // Destroying the timer from inside its own action is allowed.
  ~OneShotTimer();

  bool cancel();
  // True once the action has started.
  bool hasFired() const;
  // Blocks until the timer has fired (the action returned) or was cancelled.
  void wait() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::jthread thread_;
};

}  // namespace runtime
