/*
 * Runs an action on a separate thread once the clock reaches the deadline. That thread and
 * cancel() compete under the state's mutex to move phase out of pending, and the first to do so
 * decides whether the action runs. The thread shares ownership of the state, which therefore
 * outlives a timer destroyed by its own action.
 */
#include "runtime/OneShotTimer.h"

#include <condition_variable>
#include <mutex>

namespace runtime {

struct OneShotTimer::State {
  enum class Phase { pending, fired, cancelled };

  std::mutex mutex;
  std::condition_variable settled;
  Phase phase = Phase::pending;
  bool done = false;
  std::function<void()> action;
};

OneShotTimer::OneShotTimer(Clock& clock, Clock::Duration delay, std::function<void()> action)
    : state_(std::make_shared<State>()) {
  state_->action = std::move(action);
  auto deadline = clock.now() + delay;
  thread_ = std::jthread([state = state_, &clock, deadline](std::stop_token token) {
    bool fire = false;
    if (clock.sleepUntil(deadline, token)) {
      std::lock_guard lock(state->mutex);
      if (state->phase == State::Phase::pending) {
        state->phase = State::Phase::fired;
        fire = true;
      }
    }
    // Runs unlocked, so the action may itself call cancel() or hasFired().
    if (fire) state->action();
    std::lock_guard lock(state->mutex);
    state->action = nullptr;
    state->done = true;
    state->settled.notify_all();
  });
}

OneShotTimer::~OneShotTimer() {
  cancel();
  // A thread cannot join itself.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

bool OneShotTimer::cancel() {
  bool prevented = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->phase == State::Phase::pending) {
      state_->phase = State::Phase::cancelled;
      prevented = true;
    }
  }
  if (prevented) thread_.request_stop();
  return prevented;
}

bool OneShotTimer::hasFired() const {
  std::lock_guard lock(state_->mutex);
  return state_->phase == State::Phase::fired;
}

void OneShotTimer::wait() const {
  std::unique_lock lock(state_->mutex);
  // Called from the action this would never return, since done is set only afterwards.
  state_->settled.wait(lock,
                       [&] { return state_->done || state_->phase == State::Phase::cancelled; });
}

}  // namespace runtime
