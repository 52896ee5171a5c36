// The shared blocks of the dense decoders: what sanitizing drops and folds, and the typed error
// of a cache list shorter than the layers.

#include "VantrelLLM/DenseDecoder.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "VantrelCommon/cache/KVCacheSimple.h"
#include "support/TinyDecoders.h"

using namespace VantrelCommon;
using namespace VantrelLLM;
using namespace llmtest;

namespace {

Weights folderWeights(const std::string& name) {
  auto [arrays, metadata] = mx::load_safetensors((tinyFolder(name) / "model.safetensors").string());
  return {arrays.begin(), arrays.end()};
}

// Stray tensors no module holds (the head of a tied model, rotary inverse frequencies under
// either path) are dropped by sanitizing, so the verified update accepts the checkpoint.
TEST(DenseDecoderTest, SanitizingDropsTensorsNoModuleHolds) {
  for (const std::string name : {"tiny-llama", "tiny-qwen2", "tiny-qwen3"}) {
    SCOPED_TRACE(name);
    auto model = loadTinyModel(name);
    auto weights = folderWeights(name);
    const auto embedding = weights.at("model.embed_tokens.weight");
    weights.emplace("model.layers.0.self_attn.rotary_emb.inv_freq", mx::ones({4}));
    weights.emplace("model.rotary_emb.inv_freq", mx::ones({4}));
    weights.emplace("lm_head.weight", embedding);
    auto sanitized = model->sanitize(std::move(weights));
    EXPECT_FALSE(sanitized.contains("model.rotary_emb.inv_freq"));
    EXPECT_FALSE(sanitized.contains("model.layers.0.self_attn.rotary_emb.inv_freq"));
    EXPECT_NO_THROW(model->update(nn::ModuleParameters::unflattened(sanitized), nn::Verify::all));
  }
}

// FP8 weights arrive as E4M3 byte codes; the scale multiplies the decoded values, never the
// codes, whichever of the two entries comes first.
TEST(DenseDecoderTest, FP8WeightsAreDecodedBeforeTheirScaleIsFolded) {
  const auto codes = mx::array({0x38, 0x40, 0xb8, 0x3c}, {2, 2}, mx::uint8);  // 1, 2, -1, 1.5
  const auto expected = mx::array({0.5f, 1.0f, -0.5f, 0.75f}, {2, 2});
  Weights weights{{"model.layers.0.mlp.down_proj.weight", codes},
                  {"model.layers.0.mlp.down_proj.weight_scale_inv", mx::array(0.5f)},
                  {"model.layers.0.mlp.down_proj.activation_scale", mx::array(3.0f)},
                  {"model.layers.0.mlp.up_proj.weight", mx::ones({2, 2})},
                  {"model.layers.0.mlp.up_proj.weight_scale_inv", mx::array({2.0f, 3.0f}, {2, 1})},
                  {"model.layers.0.mlp.gate_proj.weight_scale_inv", mx::array(2.0f)},
                  {"model.norm.weight", mx::ones({2})}};
  const auto folded = foldingFP8WeightScales(weights);
  EXPECT_EQ(folded.size(), 3u);
  const auto& down = folded.at("model.layers.0.mlp.down_proj.weight");
  EXPECT_EQ(down.dtype(), mx::bfloat16);
  EXPECT_TRUE(mx::array_equal(down, expected).item<bool>());
  EXPECT_TRUE(mx::array_equal(folded.at("model.layers.0.mlp.up_proj.weight"),
                              mx::array({2.0f, 2.0f, 3.0f, 3.0f}, {2, 2}))
                  .item<bool>());
  EXPECT_TRUE(folded.contains("model.norm.weight"));
}

TEST(DenseDecoderTest, ACacheListShorterThanTheLayersIsATypedError) {
  auto model = loadTinyModel("tiny-llama");
  const KVCacheList one{std::make_shared<KVCacheSimple>()};
  EXPECT_THROW((*model)(mx::array({1, 2}, {1, 2}), one), KVCacheError);
  try {
    (*model)(mx::array({1, 2}, {1, 2}), one);
  } catch (const KVCacheError& e) {
    EXPECT_STREQ(e.what(), "the model has 2 layers but was given 1 caches");
  }
}

}  // namespace
