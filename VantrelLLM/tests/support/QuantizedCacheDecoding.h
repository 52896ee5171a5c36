#pragma once

// The check that decoding token by token over a model's caches, plain, bounded or converted to
// quantized ones as generation does, gives the logits of one full forward.

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <optional>

#include "VantrelCommon/cache/KVCachePlan.h"
#include "VantrelCommon/cache/QuantizedKVCache.h"
#include "VantrelCommon/generate/GenerateParameters.h"
#include "VantrelCommon/model/LanguageModel.h"
#include "support/TinyDecoders.h"

namespace llmtest {

// How the caches of the check are made and how far a step may stray from the full forward.
struct CacheDecoding {
  std::optional<GenerateParameters> cacheParameters;  // given to newCache
  int kvBits = 0;                                     // 0: the caches stay as newCache made them
  float tolerance = 0;                                // a bound on each logit's difference
  // When not 0, the bound is this share of the full forward's largest logit magnitude instead
  // (quantized keys and values stray by a share of the logits' range).
  float shareOfRange = 0;
};

// Prefill of the first 7 tokens in chunks of 3, then token by token, through the caches of
// newCache, converted to kvBits-bit ones (groups of 32; the plain ones, rotating caches stay)
// after the prefill and after each step when kvBits is given: each step's logits follow the
// full forward, and some cache is quantized exactly when kvBits is given.
inline void expectStepsFollowTheFullForward(LanguageModel& model, const mx::array& tokens,
                                            const CacheDecoding& check) {
  const int total = tokens.shape(0);
  auto full = mx::squeeze(model(mx::expand_dims(tokens, 0), std::nullopt), 0);
  const float tolerance = check.shareOfRange != 0
                              ? check.shareOfRange * mx::max(mx::abs(full)).item<float>()
                              : check.tolerance;
  auto cache = model.newCache(check.cacheParameters);
  auto result =
      model.prepare(LMInput(mx::slice(tokens, {0}, {7})), cache, std::nullopt, {.stepSize = 3});
  const int at = 7 - result.tokens().tokens.shape(-1);
  if (check.kvBits) maybeQuantizeKVCache(cache, check.kvBits, 32, 0, std::nullopt);
  bool quantized = false;
  for (int i = at; i < total; ++i) {
    auto step = model(mx::reshape(mx::slice(tokens, {i}, {i + 1}), {1, 1}), cache);
    EXPECT_LT(maxAbsDifference(mx::squeeze(step, {0, 1}),
                               mx::squeeze(mx::slice(full, {i, 0}, {i + 1, full.shape(1)}), 0)),
              tolerance)
        << "position " << i;
    if (check.kvBits) maybeQuantizeKVCache(cache, check.kvBits, 32, 0, std::nullopt);
    for (const auto& c : cache) quantized |= dynamic_cast<QuantizedKVCache*>(c.get()) != nullptr;
  }
  EXPECT_EQ(quantized, check.kvBits != 0);
}

}  // namespace llmtest
