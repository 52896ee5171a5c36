#pragma once

// One cache followed through contexts of growing length, for the benches of hybrid and
// state-space models whose memory should grow with the attention layers only: prefill in chunks
// as the chunked prefill runs it, greedy decode steps, and the resident memory when the context
// first passes 1024 and 8192 positions.

#include <mlx/mlx.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "VantrelCommon/cache/KVCache.h"
#include "VantrelCommon/model/LanguageModel.h"
#include "VantrelLLM/bench/support/BenchClock.h"
#include "VantrelLLM/bench/support/ProcessMemory.h"

namespace benchsupport {

namespace mx = mlx::core;

inline void evalCaches(const VantrelCommon::KVCacheList& cache) {
  std::vector<mx::array> arrays;
  for (const auto& c : cache)
    for (const auto& a : c->state()) arrays.push_back(a);
  mx::eval(arrays);
}

class ChunkedContext {
 public:
  // A fresh cache; the random tokens fed from here on come from seed 11. The resident memory
  // lines start with `prefix`.
  ChunkedContext(VantrelCommon::LanguageModel& fed, int vocabulary, std::string prefix)
      : model(fed),
        cache(fed.newCache(std::nullopt)),
        vocabulary_(vocabulary),
        prefix_(std::move(prefix)) {
    mx::random::seed(11);
  }

  // Tokens per second of feeding `count` random tokens in chunks of 512.
  double feed(int count) {
    const auto start = Clock::now();
    for (int done = 0; done < count;) {
      const int n = std::min(512, count - done);
      auto tokens = mx::random::randint(0, vocabulary_, {1, n}, mx::int32);
      // As the chunked prefill does: the chunk's logits are dropped unevaluated.
      model(tokens, cache);
      evalCaches(cache);
      done += n;
      held += n;
      if (!reported1k_ && held >= 1024) {
        std::printf("%sresident %.0f MiB after %d positions\n", prefix_.c_str(), residentMiB(),
                    held);
        reported1k_ = true;
      }
      if (!reported8k_ && held >= 8192) {
        std::printf("%sresident %.0f MiB after %d positions\n", prefix_.c_str(), residentMiB(),
                    held);
        reported8k_ = true;
      }
    }
    return count / seconds(start);
  }

  // Tokens per second of `steps` greedy single-token steps, after one untimed step.
  double decode(int steps) {
    auto token = mx::array({1}, {1, 1}, mx::int32);
    mx::eval(model(token, cache));  // warm-up
    const auto start = Clock::now();
    for (int i = 0; i < steps; ++i) {
      auto logits = model(token, cache);
      token = mx::reshape(mx::astype(mx::argmax(logits, -1), mx::int32), {1, 1});
      mx::eval(token);
      evalCaches(cache);
    }
    const double rate = steps / seconds(start);
    held += steps + 1;
    return rate;
  }

  VantrelCommon::LanguageModel& model;
  VantrelCommon::KVCacheList cache;
  int held = 0;  // positions in the cache

 private:
  int vocabulary_;
  std::string prefix_;
  bool reported1k_ = false;
  bool reported8k_ = false;
};

}  // namespace benchsupport
