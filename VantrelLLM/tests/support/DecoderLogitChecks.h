#pragma once

// The two logit checks of a tiny decoder folder: the full forward against the folder's golden
// logits, and prefill in chunks followed by token-by-token decoding against the same logits.

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <string>

#include "VantrelCommon/cache/KVCache.h"
#include "VantrelLLM/LLMModel.h"
#include "support/TinyDecoders.h"

namespace llmtest {

inline void expectFullForwardMatchesTheGolden(const std::string& folder, float tolerance) {
  auto model = loadTinyModel(folder);
  const auto golden = tinyGolden(folder);
  auto logits = (*model)(mx::expand_dims(golden.tokens, 0), std::nullopt);
  ASSERT_EQ(logits.shape(), (mx::Shape{1, golden.logits.shape(0), golden.logits.shape(1)}));
  EXPECT_LT(maxAbsDifference(mx::squeeze(logits, 0), golden.logits), tolerance);
}

// Prefill of the first 8 tokens as each case's parameters say, the remainder in one step, then
// each further token alone: every logits row equals the golden row.
inline void expectChunkedPrefillThenDecodingMatchesTheGolden(const std::string& folder,
                                                             float tolerance) {
  struct Prefill {
    const char* name;
    PrefillParameters parameters;
  };
  auto model = loadTinyModel(folder);
  const auto golden = tinyGolden(folder);
  const int total = golden.tokens.shape(0);
  const int vocabulary = golden.logits.shape(1);
  const int prompt = 8;
  const Prefill cases[] = {
      {"step 1", {.stepSize = 1}},
      {"step 3", {.stepSize = 3}},
      {"step 512", {.stepSize = 512}},
      {"step 3 remainder", {.stepSize = 3, .chunking = PrefillParameters::Chunking::remainder}},
      {"unchunked", {.stepSize = 2, .chunking = PrefillParameters::Chunking::unchunked}},
  };
  for (const auto& c : cases) {
    for (bool batchAxis : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (batchAxis ? ", [1, L] prompt" : ", [L] prompt"));
      auto cache = model->newCache(std::nullopt);
      auto tokens = mx::slice(golden.tokens, {0}, {prompt});
      if (batchAxis) tokens = mx::expand_dims(tokens, 0);
      auto result = model->prepare(LMInput(tokens), cache, std::nullopt, c.parameters);
      ASSERT_TRUE(result.isTokens());
      auto remainder = result.tokens().tokens;
      ASSERT_EQ(remainder.ndim(), tokens.ndim());
      const int left = remainder.shape(-1);
      ASSERT_GE(left, 1);
      EXPECT_EQ(cache[0]->offset(), prompt - left);
      auto logits = (*model)(mx::reshape(remainder, {1, left}), cache);
      EXPECT_LT(
          maxAbsDifference(mx::squeeze(logits, 0),
                           mx::slice(golden.logits, {prompt - left, 0}, {prompt, vocabulary})),
          tolerance);
      for (int i = prompt; i < total; ++i) {
        auto step = (*model)(mx::reshape(mx::slice(golden.tokens, {i}, {i + 1}), {1, 1}), cache);
        EXPECT_LT(maxAbsDifference(mx::squeeze(step, 0),
                                   mx::slice(golden.logits, {i, 0}, {i + 1, vocabulary})),
                  tolerance)
            << "position " << i;
      }
      EXPECT_EQ(cache[0]->offset(), total);
    }
  }
}

}  // namespace llmtest
