#pragma once

// Holds a fake model's decoding steps until a test lets them through: each step takes one
// permit, waiting for it on the generation's thread.

#include <condition_variable>
#include <mutex>

namespace test_support {

class StepGate {
 public:
  void open(int steps) {
    {
      std::lock_guard guard(mutex_);
      permits_ += steps;
    }
    changed_.notify_all();
  }
  // One step at the given position; waits for a permit.
  void pass(int position) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return permits_ > 0; });
    --permits_;
    ++passed_;
    lastPosition_ = position;
  }
  int lastPosition() {
    std::lock_guard guard(mutex_);
    return lastPosition_;
  }
  int passed() {
    std::lock_guard guard(mutex_);
    return passed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int permits_ = 0;
  int passed_ = 0;
  int lastPosition_ = -1;
};

}  // namespace test_support
