#pragma once

// Decoding through one model on several threads at once. The array framework keeps its compiled
// graphs per thread, so every new thread traces a model's compiled steps anew, putting the
// trace's placeholders into the modules that the other threads' forwards read.

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TinyDecoders.h"

namespace llmtest {

// Runs decode on `threads` new threads at once, `rounds` times; each run's logits must equal
// those of one thread decoding alone (reference) within tolerance, and no run may throw.
inline void expectAloneOnEveryThread(const std::function<std::vector<mx::array>()>& decode,
                                     const std::vector<mx::array>& reference, float tolerance,
                                     int threads = 2, int rounds = 4) {
  std::vector<std::string> failures;
  std::mutex mutex;
  auto fail = [&](std::string what) {
    std::lock_guard guard(mutex);
    failures.push_back(std::move(what));
  };
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
      running.emplace_back([&, t] {
        const std::string name = "round " + std::to_string(round) + " thread " + std::to_string(t);
        try {
          const auto logits = decode();
          for (std::size_t i = 0; i < logits.size() && i < reference.size(); ++i) {
            const float difference = maxAbsDifference(logits[i], reference[i]);
            if (difference > tolerance)
              fail(name + " step " + std::to_string(i) + ": " + std::to_string(difference));
          }
          if (logits.size() != reference.size()) fail(name + ": other step count");
        } catch (const std::exception& error) {
          fail(name + ": " + error.what());
        }
      });
    }
    for (auto& thread : running) thread.join();
  }
  EXPECT_EQ(failures, std::vector<std::string>{});
}

}  // namespace llmtest
