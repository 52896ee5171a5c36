#pragma once

// Holds grammar compilations on the compile worker as they start, until release(): what a
// compilation too slow for its budget does to the ones after it, shown on any machine by events
// instead of by a grammar that compiles slowly. One at a time in a process; its methods are
// called from the test's thread.

#include <functional>
#include <memory>

namespace GuidedGeneration::testing {

class HeldCompilations {
 public:
  // Sees every compilation that starts from now on; holds none of them yet.
  HeldCompilations();
  HeldCompilations(const HeldCompilations&) = delete;
  HeldCompilations& operator=(const HeldCompilations&) = delete;
  ~HeldCompilations();

  // The next `count` compilations to start are held; `onStart` runs on the worker's thread as
  // each of them starts.
  void holdNext(int count, std::function<void()> onStart = {});
  // Holds `count` compilations of its own, each given up on as it starts. Past the worker's limit
  // of compilations given up on, the last of them holds the worker itself: later ones wait.
  void abandon(int count);
  // Compilations started so far, held or not.
  int started() const;
  void waitUntilStarted(int count) const;
  // Lets every held compilation finish; returns once none given up on runs any longer.
  void release();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace GuidedGeneration::testing
