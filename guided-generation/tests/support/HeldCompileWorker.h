#pragma once

// Holds the process's one grammar compile worker with a compilation of its own, given up on and
// still running, until release(): what a compilation too slow for its budget does to the ones
// after it, on any machine.

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

#include "guided-generation/GrammarCompileWorker.h"

namespace GuidedGeneration::testing {

class HeldCompileWorker {
 public:
  HeldCompileWorker() {
    std::stop_source stop;
    std::thread caller([&] {
      runOnCompileWorker(
          [this] {
            started_ = true;
            while (!released_) std::this_thread::yield();
            return CompileOutcome{};
          },
          [this](CompileOutcome&) { discarded_ = true; },
          std::chrono::steady_clock::now() + std::chrono::hours(1), stop.get_token());
    });
    while (!started_) std::this_thread::yield();
    stop.request_stop();
    caller.join();
  }
  HeldCompileWorker(const HeldCompileWorker&) = delete;
  HeldCompileWorker& operator=(const HeldCompileWorker&) = delete;
  ~HeldCompileWorker() { release(); }

  // Lets the compilation end and returns once the worker has discarded it.
  void release() {
    released_ = true;
    while (!discarded_) std::this_thread::yield();
  }

 private:
  std::atomic<bool> started_ = false;
  std::atomic<bool> released_ = false;
  std::atomic<bool> discarded_ = false;
};

}  // namespace GuidedGeneration::testing
