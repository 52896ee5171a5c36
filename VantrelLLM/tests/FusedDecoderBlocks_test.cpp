// A dense decoder's decoding steps run each layer as two fused operations (the attention half
// and the feed-forward half): greedy decoding through them picks what the composed layers pick
// (the full forward over every token so far, without a cache), with the same logits. Gemma 3's
// layers (Gemma norms, a norm on each branch, sliding layers over rotating caches) among them.

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cpu-kernels/Isa.h"
#include "nn/Quantized.h"
#include "support/GraphPrimitives.h"
#include "support/TinyDecoders.h"
#include "test-support/SpeedFigures.h"

using namespace llmtest;

namespace {

mx::array lastRow(const mx::array& logits) {
  const int L = logits.shape(1), V = logits.shape(2);
  return mx::reshape(mx::slice(logits, {0, L - 1, 0}, {1, L, V}), {V});
}

std::int32_t argmaxOf(const mx::array& row) {
  return static_cast<std::int32_t>(mx::argmax(row).item<std::uint32_t>());
}

TEST(FusedDecoderBlocksTest, GreedyDecodingMatchesTheComposedLayers) {
  constexpr int kSteps = 8;
  struct Case {
    std::string folder;  // plain attention, biases on q/k/v, per-head q/k norms, Gemma 3
    int bits;            // 0: float32 weights
    int layers;
    bool fusedMLP;  // tiny-llama's MLP has biases, which the feed-forward block does not take
  };
  // Gemma 3's sliding layers rotate over a window of 4: the steps wrap past it.
  const std::vector<Case> cases = {{"tiny-llama", 0, 2, false}, {"tiny-llama", 4, 2, false},
                                   {"tiny-qwen2", 8, 2, true},  {"tiny-qwen3", 0, 2, true},
                                   {"tiny-qwen3", 4, 2, true},  {"tiny-gemma3", 0, 6, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + ", " + std::to_string(c.bits) + " bits");
    auto model = loadTinyModel(c.folder);
    if (c.bits != 0) nn::quantize(*model, 32, c.bits);
    const mx::array prompt = tinyGolden(c.folder).tokens;
    for (auto isa : cpu_kernels::usableIsas()) {
      SCOPED_TRACE(cpu_kernels::isaName(isa));
      cpu_kernels::setActiveIsa(isa);
      auto cache = model->newCache(std::nullopt);
      mx::array logits = lastRow((*model)(mx::expand_dims(prompt, 0), cache));
      mx::array tokens = prompt;
      for (int step = 0; step < kSteps; ++step) {
        const mx::array composed = lastRow((*model)(mx::expand_dims(tokens, 0), std::nullopt));
        const std::int32_t next = argmaxOf(logits);
        ASSERT_EQ(next, argmaxOf(composed)) << "step " << step;
        const float tolerance = 1e-4f * mx::max(mx::abs(composed)).item<float>();
        EXPECT_LE(maxAbsDifference(logits, composed), tolerance) << "step " << step;
        const mx::array token = mx::array({next}, {1, 1}, mx::int32);
        tokens = mx::concatenate({tokens, mx::reshape(token, {1})});
        const mx::array stepLogits = (*model)(token, cache);
        const auto primitives = primitivesOf(stepLogits);
        auto counts = test_support::operationCounts(stepLogits);
        EXPECT_EQ(counts["CpuAttentionBlock"], c.layers);
        EXPECT_EQ(counts["CpuGatedMLPBlock"], c.fusedMLP ? c.layers : 0);
        EXPECT_FALSE(primitives.contains("CpuAttention"));
        EXPECT_FALSE(primitives.contains("SliceUpdate"));
        logits = lastRow(stepLogits);
      }
    }
  }
  cpu_kernels::setActiveIsa(cpu_kernels::detectedIsa());
}

}  // namespace
