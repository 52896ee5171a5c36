/*
 * Builds small per-expert checkpoints, lets stackExpertTensors rewrite the weight map in place,
 * and reads single elements back to prove which expert ended up where. The fill values encode
 * projection, suffix and expert, so a swapped or misordered tensor changes a number. The other
 * tests cover a map that is already stacked and one with a gap, where the map must stay usable
 * after the error.
 */
#include "VantrelCommon/model/ExpertStacking.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "nn/Module.h"

namespace {

namespace mx = mlx::core;
using namespace VantrelCommon;

constexpr int kExperts = 3;

// Expert e's tensor of one projection and suffix, filled with a value naming both.
mx::array expertTensor(int e, float projection) {
  return mx::full({2, 4}, projection * 10 + static_cast<float>(e));
}

Weights perExpertCheckpoint(bool quantized) {
  // A tensor outside the expert prefix, which stacking must leave alone; it is the 1 in the size
  // checks.
  Weights weights{{"model.layers.0.input_layernorm.weight", mx::ones({4})}};
  const std::pair<const char*, float> projections[] = {{"w1", 1}, {"w2", 2}, {"w3", 3}};
  for (const auto& [name, value] : projections) {
    for (int e = 0; e < kExperts; ++e) {
      const auto prefix = "model.layers.0.moe.experts." + std::to_string(e) + "." + name;
      weights.insert_or_assign(prefix + ".weight", expertTensor(e, value));
      if (quantized) {
        weights.insert_or_assign(prefix + ".scales", expertTensor(e, value + 0.5f));
        weights.insert_or_assign(prefix + ".biases", expertTensor(e, value + 0.25f));
      }
    }
  }
  return weights;
}

bool stackLayerZero(Weights& weights) {
  // The targets do not follow the numbering: w2 becomes down_proj and w3 becomes up_proj.
  return stackExpertTensors(weights, "model.layers.0.moe.experts", "model.layers.0.moe.switch_mlp",
                            kExperts,
                            {{"w1", "gate_proj"}, {"w2", "down_proj"}, {"w3", "up_proj"}});
}

TEST(ExpertStacking, PerExpertTensorsBecomeOneStackPerProjectionInExpertOrder) {
  for (const bool quantized : {false, true}) {
    auto weights = perExpertCheckpoint(quantized);
    ASSERT_TRUE(stackLayerZero(weights));
    const std::size_t perProjection = quantized ? 3 : 1;
    // The size also proves that the per-expert tensors are gone: with quantization 27 of them
    // become 9 stacks, and the layer norm makes 10.
    EXPECT_EQ(weights.size(), 1 + 3 * perProjection);
    const auto& down = weights.at("model.layers.0.moe.switch_mlp.down_proj.weight");
    EXPECT_EQ(down.shape(), (mx::Shape{kExperts, 2, 4}));
    for (int e = 0; e < kExperts; ++e) {
      // Reads one element of expert e's slice. For w2 the fill is 2 * 10 + e, so the stack must
      // give 20, 21, 22 in order.
      EXPECT_EQ(mx::slice(down, {e, 0, 0}, {e + 1, 1, 1}).item<float>(), 20 + e);
    }
    if (quantized) {
      EXPECT_TRUE(weights.contains("model.layers.0.moe.switch_mlp.up_proj.biases"));
      // The scales of w1 for expert 2 were filled with 1.5 * 10 + 2 = 17.
      EXPECT_EQ(mx::slice(weights.at("model.layers.0.moe.switch_mlp.gate_proj.scales"), {2, 0, 0},
                          {3, 1, 1})
                    .item<float>(),
                17.0f);
    }
  }
}

TEST(ExpertStacking, StackedCheckpointsPassUnchanged) {
  Weights weights{{"model.layers.0.moe.switch_mlp.gate_proj.weight", mx::zeros({kExperts, 2, 4})}};
  // False means no per-expert tensors were found, which is not an error.
  EXPECT_FALSE(stackLayerZero(weights));
  EXPECT_EQ(weights.size(), 1u);
}

TEST(ExpertStacking, AMissingExpertIsATypedErrorNamingItsKeyAndLosesNothing) {
  auto weights = perExpertCheckpoint(false);
  weights.erase("model.layers.0.moe.experts.2.w2.weight");
  const auto before = weights.size();
  try {
    stackLayerZero(weights);
    FAIL() << "stacking succeeded without expert 2";
  } catch (const nn::UpdateError& error) {
    EXPECT_EQ(error.kind, nn::UpdateError::Kind::keyNotFound);
    EXPECT_EQ(error.path, "model.layers.0.moe.experts.2.w2.weight");
  }
  // The projection before the gap was stacked; the failing one kept its tensors.
  EXPECT_TRUE(weights.contains("model.layers.0.moe.switch_mlp.gate_proj.weight"));
  EXPECT_TRUE(weights.contains("model.layers.0.moe.experts.0.w2.weight"));
  // Of the 9 tensors before the call, the three of w1 became one stack, which leaves 7, including
  // the two remaining w2 tensors and all of w3.
  EXPECT_EQ(weights.size(), before - kExperts + 1);
}

}  // namespace
