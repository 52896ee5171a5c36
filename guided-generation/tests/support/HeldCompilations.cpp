/*
 * Installs a hook that runs as each compilation starts, counts it, and blocks it there while holds
 * are left. The test's thread and the worker's meet in one shared State, guarded by its mutex;
 * release() raises a counter that the blocked hooks wait on.
 */
#include "support/HeldCompilations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "guided-generation/GrammarCompileWorker.h"

namespace GuidedGeneration::testing {

struct HeldCompilations::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  int started = 0;
  int toHold = 0;
  std::function<void()> onStart;
  int releases = 0;

  // On the worker's thread, as a compilation starts.
  void starting() {
    std::unique_lock lock(mutex);
    ++started;
    changed.notify_all();
    if (toHold == 0) return;
    --toHold;
    // Waits for the next release, not an earlier one: after one release the target is 2.
    const int release = releases + 1;
    // Copied under the lock, as holdNext may replace it, and run without the lock so that it can
    // call back into this class.
    const auto begun = onStart;
    lock.unlock();
    if (begun) begun();
    lock.lock();
    changed.wait(lock, [&] { return releases >= release; });
  }
};

HeldCompilations::HeldCompilations() : state_(std::make_shared<State>()) {
  // The hook owns a share of the state, so the state lives as long as the hook does.
  setCompileStartHookForTesting([state = state_] { state->starting(); });
}

HeldCompilations::~HeldCompilations() {
  release();
  setCompileStartHookForTesting(nullptr);
}

void HeldCompilations::holdNext(int count, std::function<void()> onStart) {
  std::lock_guard lock(state_->mutex);
  state_->toHold = count;
  state_->onStart = std::move(onStart);
}

void HeldCompilations::abandon(int count) {
  for (int k = 0; k < count; ++k) {
    std::stop_source stop;
    // Stopping from the start hook cancels the call while its compilation is already running and
    // held.
    holdNext(1, [stop]() mutable { stop.request_stop(); });
    const auto result = runOnCompileWorker(
        [] { return CompileOutcome{}; }, [](CompileOutcome&) {},
        {.budget = std::chrono::hours(1), .maxWait = std::chrono::hours(1)}, stop.get_token());
    EXPECT_EQ(result.ending, CompileEnding::cancelled) << "a held compilation was not given up on";
  }
}

int HeldCompilations::started() const {
  std::lock_guard lock(state_->mutex);
  return state_->started;
}

void HeldCompilations::waitUntilStarted(int count) const {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->started >= count; });
}

void HeldCompilations::release() {
  {
    std::lock_guard lock(state_->mutex);
    state_->toHold = 0;
    ++state_->releases;
  }
  state_->changed.notify_all();
  // Waits after the mutex is unlocked, since held compilations need it to wake up.
  waitForAbandonedCompilationsForTesting();
}

}  // namespace GuidedGeneration::testing
