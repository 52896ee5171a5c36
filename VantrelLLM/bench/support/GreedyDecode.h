#pragma once

// Batch-1 greedy decoding for the whole-model benches: the caches evaluated with each step's
// outputs, as generation evaluates them.

#include <mlx/mlx.h>

#include <vector>

#include "VantrelCommon/cache/KVCache.h"
#include "VantrelCommon/model/LanguageModel.h"
#include "VantrelLLM/bench/support/BenchClock.h"

namespace benchsupport {

namespace mx = mlx::core;

// Evaluates `outputs` together with the caches' arrays.
inline void evalWithCaches(const VantrelCommon::KVCacheList& cache,
                           std::vector<mx::array> outputs = {}) {
  for (const auto& c : cache) {
    for (auto& a : c->innerState()) outputs.push_back(a);
  }
  mx::eval(outputs);
}

// A [1, n] prompt of fixed tokens below `bound`.
inline mx::array promptTokens(int n, int bound) {
  return mx::reshape(mx::remainder(mx::arange(n, mx::int32) * 7919 + 11, mx::array(bound)), {1, n});
}

// Tokens per second of `steps` greedy single-token steps on `cache`, after one untimed step.
inline double greedyStepRate(VantrelCommon::LanguageModel& model, VantrelCommon::KVCacheList& cache,
                             int steps) {
  auto token = mx::array({5}, {1, 1}, mx::int32);
  evalWithCaches(cache, {model(token, cache)});
  const auto start = Clock::now();
  for (int i = 0; i < steps; ++i) {
    auto logits = model(token, cache);
    token = mx::reshape(mx::astype(mx::argmax(logits, -1), mx::int32), {1, 1});
    evalWithCaches(cache, {token});
  }
  return steps / seconds(start);
}

// Tokens per second of `prompt` through every layer into a fresh cache. Its logits stay
// unevaluated, so the output head (which generation needs at the last position only) does not
// run.
inline double promptRate(VantrelCommon::LanguageModel& model, const mx::array& prompt) {
  auto cache = model.newCache(std::nullopt);
  const auto start = Clock::now();
  model(prompt, cache);
  evalWithCaches(cache);
  return prompt.shape(1) / seconds(start);
}

// greedyStepRate on a fresh cache holding `prompt`, its logits unevaluated.
inline double greedyStepRateAfter(VantrelCommon::LanguageModel& model, const mx::array& prompt,
                                  int steps) {
  auto cache = model.newCache(std::nullopt);
  model(prompt, cache);
  evalWithCaches(cache);
  return greedyStepRate(model, cache, steps);
}

}  // namespace benchsupport
