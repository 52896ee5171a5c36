// MiMoV2Flash beyond its golden logits: the layer plan of the two attention kinds, sinks that
// a checkpoint may omit only where they are not used, the configurations refused before
// anything is built, FP8 block-scaled weights against numpy, per-expert FP8 stacking, and
// decoding over quantized caches with the sinks.

#include "VantrelLLM/models/MiMoV2Flash.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "VantrelLLM/LLMTypeRegistry.h"
#include "support/CreationError.h"
#include "support/MissingKey.h"
#include "support/QuantizedCacheDecoding.h"
#include "support/RandomParameters.h"
#include "support/TinyDecoders.h"
#include "test-support/TempFolder.h"

namespace {

using namespace VantrelLLM;
using llmtest::tinyFolder;

const char* kFolder = "tiny-mimo-v2-flash";

// Works on a fresh copy of the fixture's config: keys are erased first, then the changes go in as
// a JSON merge patch, which replaces an array whole. A key named in both therefore ends up with
// its changed value.
std::string configWith(const nlohmann::json& changes, const std::vector<std::string>& erase = {}) {
  auto config = nlohmann::json::parse(llmtest::readText(tinyFolder(kFolder) / "config.json"));
  for (const auto& key : erase) config.erase(key);
  config.merge_patch(changes);
  return config.dump();
}

std::shared_ptr<MiMoV2FlashModel> tinyModel() {
  auto model = std::dynamic_pointer_cast<MiMoV2FlashModel>(llmtest::loadTinyModel(kFolder));
  if (!model) ADD_FAILURE() << "not a MiMoV2FlashModel";
  return model;
}

Weights fixtureWeights() {
  auto [arrays, metadata] =
      mx::load_safetensors((tinyFolder(kFolder) / "model.safetensors").string());
  return {arrays.begin(), arrays.end()};
}

// Pairs the fixture's config with altered weights in a folder the loader can read. copy_file
// throws when the target exists, so one root serves one call.
std::filesystem::path writeFolder(const test_support::TempFolder& root, const Weights& weights) {
  const auto folder = root.path() / "mimo";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(tinyFolder(kFolder) / "config.json", folder / "config.json");
  std::unordered_map<std::string, mx::array> arrays(weights.begin(), weights.end());
  mx::save_safetensors((folder / "model.safetensors").string(), arrays);
  return folder;
}

float maxDifference(const mx::array& a, const mx::array& b) {
  return llmtest::maxAbsDifference(a, b);
}

TEST(MiMoV2FlashTest, LayerKindsTakeTheirOwnShapesMasksAndCaches) {
  auto model = tinyModel();
  ASSERT_TRUE(model);
  EXPECT_EQ(model->gaIdx(), 0);
  EXPECT_EQ(model->swaIdx(), 1);
  const auto& layers = model->model->layers;
  ASSERT_EQ(layers.size(), 4u);
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const auto& attention = dynamic_cast<const MiMoV2FlashAttention&>(*layers[i]->attention);
    // Layer 0 is the full-attention one and layers 1 to 3 slide. Both kinds have 4 heads of 16, so
    // wo takes 64 inputs in each, but sliding layers have 2 key/value heads against 1, which makes
    // wv 32 rows against 16.
    const bool sliding = i > 0;
    EXPECT_EQ(layers[i]->slidingWindowAttention, sliding) << i;
    EXPECT_EQ(attention.isSlidingWindow, sliding) << i;
    EXPECT_EQ(attention.hasSinks, sliding) << i;
    EXPECT_EQ(attention.kvHeads, sliding ? 2 : 1) << i;
    EXPECT_EQ(attention.wv->weight.shape(0), attention.kvHeads * 16) << i;
    EXPECT_EQ(attention.wo->weight.shape(1), 4 * 16) << i;
  }
  // The model-wide list repeats the full layer's count, 1, even for the sliding layers, whose own
  // kvHeads is 2.
  EXPECT_EQ(model->kvHeads(), (std::vector<int>{1, 1, 1, 1}));
  const auto caches = model->newCache(std::nullopt);
  ASSERT_EQ(caches.size(), 4u);
  // A sliding cache holds 9 positions: the 8 earlier ones of sliding_window_size and the query's
  // own. The full layer's cache has no bound.
  for (int i = 1; i < 4; ++i) EXPECT_EQ(caches[i]->maxSize(), std::optional<int>(9)) << i;
  EXPECT_EQ(caches[0]->maxSize(), std::nullopt);
  // 0.334 * 192 = 64.128 and 0.334 * 24 = 8.016: the result is a whole number of dimensions,
  // without the fraction.
  EXPECT_EQ(partialRotaryDimensions(0.334f, 192), 64);
  EXPECT_EQ(partialRotaryDimensions(0.334f, 24), 8);
}

TEST(MiMoV2FlashTest, StepsPastTheWindowFollowTheFullForward) {
  auto model = tinyModel();
  ASSERT_TRUE(model);
  // The golden's 13 tokens exceed the window of 9, so the sliding caches have to discard positions
  // before the last steps.
  llmtest::expectStepsFollowTheFullForward(*model, llmtest::tinyGolden(kFolder).tokens,
                                           {.tolerance = 1e-4f});
}

// "sliding_window_size" 8 is the number of earlier positions a sliding query sees besides
// itself (a window of 9), as transformers reads it after the reference server. A size of 7 (the
// window of 8 positions, the query included) keeps the prompt's first 8 rows and leaves the
// golden from row 8 on, so the golden (13 positions) tells the readings apart.
TEST(MiMoV2FlashTest, TheSlidingWindowHoldsTheQueryAndSlidingWindowSizeEarlierPositions) {
  const auto golden = llmtest::tinyGolden(kFolder);
  const int rows = golden.tokens.size();
  // Row 8 is the first to differ: at size 8 it sees positions 0 to 8, at size 7 just 1 to 8. Rows
  // 0 to 7 have at most 8 positions to see and come out the same under both, so the golden must
  // reach past row 8.
  ASSERT_GT(rows, 9);
  auto rowsOf = [](const mx::array& a, int begin, int end) {
    return mx::slice(a, {begin, 0}, {end, a.shape(1)});
  };
  test_support::TempFolder root;
  const auto folder = root.path() / "window8";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(tinyFolder(kFolder) / "model.safetensors",
                             folder / "model.safetensors");
  // The unnamed stream is destroyed, and the file thus flushed and closed, at the end of this
  // statement, before the loop loads the folder.
  std::ofstream(folder / "config.json") << configWith({{"sliding_window_size", 7}});
  for (int size : {8, 7}) {
    const auto model =
        size == 8 ? llmtest::loadTinyModel(kFolder) : llmtest::loadModelFolder(folder);
    const auto logits = mx::squeeze((*model)(mx::expand_dims(golden.tokens, 0), std::nullopt), 0);
    EXPECT_LT(maxDifference(rowsOf(logits, 0, 8), rowsOf(golden.logits, 0, 8)), 1e-4f) << size;
    const float past = maxDifference(rowsOf(logits, 8, rows), rowsOf(golden.logits, 8, rows));
    if (size == 8)
      EXPECT_LT(past, 1e-4f);
    else
      EXPECT_GT(past, 1e-1f);
  }
}

// transformers' reading of "attention_value_scale": absent 0.707, null 1, a number as it is.
TEST(MiMoV2FlashTest, TheValueScaleIsReadAsTransformersReadsIt) {
  struct Case {
    std::string text;
    float scale;
  };
  // A merge patch would drop a null member.
  auto null = nlohmann::json::parse(configWith(nlohmann::json::object()));
  null["attention_value_scale"] = nullptr;
  // The fixture sets 0.6, so the first row shows a number taken as it is. The second erases the
  // key and the third keeps it as null, two cases the decoder has to tell apart.
  const Case cases[] = {
      {configWith(nlohmann::json::object()), 0.6f},
      {configWith(nlohmann::json::object(), {"attention_value_scale"}), 0.707f},
      {null.dump(), 1.0f},
  };
  for (const auto& c : cases) {
    auto model = LLMTypeRegistry::shared().createModel(c.text, "mimo_v2_flash");
    for (const auto& layer : dynamic_cast<MiMoV2FlashModel&>(*model).model->layers) {
      EXPECT_EQ(dynamic_cast<const MiMoV2FlashAttention&>(*layer->attention).valueScale, c.scale)
          << c.text;
    }
  }
}

// A full layer with sinks over an 8-bit cache (heads of 32 so the keys quantize): the sinks
// still join each softmax, so the steps follow the full forward within quantization's share;
// without them the steps would stray far beyond it.
TEST(MiMoV2FlashTest, SinksApplyOverQuantizedCaches) {
  // Layer 0 is a full layer, without sinks in the fixture, so they are switched on here. The wider
  // heads no longer fit the fixture's weights, so the parameters are randomized instead of loaded.
  const auto text = configWith({{"add_full_attention_sink_bias", true},
                                {"head_dim", 32},
                                {"v_head_dim", 32},
                                {"swa_head_dim", 32},
                                {"swa_v_head_dim", 32}});
  auto model = LLMTypeRegistry::shared().createModel(text, "mimo_v2_flash");
  test_support::randomizeParameters(*model, 3702, 0.2f);
  auto& attention = dynamic_cast<MiMoV2FlashAttention&>(
      *dynamic_cast<MiMoV2FlashModel&>(*model).model->layers[0]->attention);
  ASSERT_TRUE(attention.hasSinks);
  // Registered by reference: the sinks weigh as much as a few keys.
  attention.attentionSinkBias = mx::full({4}, 2.0f);
  llmtest::expectStepsFollowTheFullForward(*model, llmtest::tinyGolden(kFolder).tokens,
                                           {.kvBits = 8, .shareOfRange = 0.02f});
}

TEST(MiMoV2FlashTest, OnlyLayersWithSinksNeedTheirSinkBias) {
  auto weights = fixtureWeights();
  // The fixture's full layer has no sink bias and loads (its golden proves the rest).
  EXPECT_FALSE(weights.contains("model.layers.0.self_attn.attention_sink_bias"));
  EXPECT_TRUE(weights.contains("model.layers.1.self_attn.attention_sink_bias"));
  // Layer 1 does use sinks, so losing the tensor must stop the load with an error that names it,
  // where layer 0 loads without one.
  weights.erase("model.layers.1.self_attn.attention_sink_bias");
  test_support::TempFolder root;
  const auto folder = writeFolder(root, weights);
  llmtest::expectMissingKeyError([&] { llmtest::loadModelFolder(folder); },
                                 "model.layers.1.self_attn.attention_sink_bias");
}

TEST(MiMoV2FlashTest, SanitizeDropsPredictionLayersAndStacksExperts) {
  auto model = tinyModel();
  ASSERT_TRUE(model);
  auto weights = fixtureWeights();
  ASSERT_TRUE(weights.contains("model.mtp.layers.0.input_layernorm.weight"));
  // A near miss: the name contains "mtp" without lying under model.mtp, so the filter must leave
  // it in place.
  weights.insert_or_assign("model.layers.0.extra_mtp.weight", mx::zeros({2}));
  const auto expert3 = weights.at("model.layers.2.mlp.experts.3.down_proj.weight");
  auto out = model->sanitize(weights);
  EXPECT_FALSE(out.contains("model.mtp.layers.0.input_layernorm.weight"));
  EXPECT_TRUE(out.contains("model.layers.0.extra_mtp.weight"));
  EXPECT_FALSE(out.contains("model.layers.2.mlp.experts.0.gate_proj.weight"));
  for (const char* name : {"gate_proj", "down_proj", "up_proj"}) {
    const auto key = std::string("model.layers.2.mlp.switch_mlp.") + name + ".weight";
    ASSERT_TRUE(out.contains(key)) << key;
    EXPECT_EQ(out.at(key).shape(0), 8) << key;
  }
  // Indexing with a scalar removes the expert axis. Slot 3 must equal expert 3 exactly, which
  // shows that the slots follow the expert numbers.
  EXPECT_EQ(maxDifference(
                mx::take(out.at("model.layers.2.mlp.switch_mlp.down_proj.weight"), mx::array(3), 0),
                expert3),
            0.0f);
}

// Each configuration is refused with the factory's typed error before any layer is built.
TEST(MiMoV2FlashTest, MalformedConfigurationsAreRefusedBeforeBuilding) {
  struct Case {
    std::string text;
    std::string error;  // a part of the message; "" builds
  };
  const std::string invalid = "Invalid model configuration: ";
  // Checks on the expert keys apply when a layer uses experts: a missing n_routed_experts or an
  // unknown topk_method passes once moe_layer_freq is all zeros. The window is sliding_window_size
  // + 1, so 2147483647 would overflow int and is refused, while 0 builds, a query then seeing
  // itself alone. The two per-layer lists need one entry for each of the 4 layers.
  const Case cases[] = {
      {configWith(nlohmann::json::object(), {"n_routed_experts"}),
       invalid + "MiMoV2FlashMoE requires nRoutedExperts."},
      {configWith({{"moe_layer_freq", {0, 0, 0, 0}}}, {"n_routed_experts"}), ""},
      {configWith({{"n_group", 3}}), "divid"},
      {configWith({{"topk_group", 0}}), invalid},
      {configWith({{"topk_group", 5}}), invalid},
      {configWith({{"num_experts_per_tok", 0}}), invalid},
      {configWith({{"num_experts_per_tok", 9}}), invalid},
      {configWith({{"hybrid_layer_pattern", {0, 1, 1}}}), "hybrid_layer_pattern has 3 entries"},
      {configWith({{"moe_layer_freq", {0, 1}}}), "moe_layer_freq has 2 entries"},
      {configWith({{"topk_method", "greedy"}}), "topk_method \"greedy\""},
      {configWith({{"topk_method", "greedy"}, {"moe_layer_freq", {0, 0, 0, 0}}}), ""},
      {configWith({{"swa_v_head_dim", 0}}), "swa_v_head_dim"},
      {configWith({{"swa_num_key_value_heads", 3}}), invalid},
      {configWith({{"partial_rotary_factor", 1.5}}), invalid},
      {configWith({{"sliding_window_size", -1}}), "sliding_window_size must be at least 0"},
      {configWith({{"sliding_window_size", 2147483647}}), "sliding_window_size must be at least 0"},
      {configWith({{"sliding_window_size", 0}}), ""},
  };
  for (const auto& c : cases) {
    const auto error = llmtest::creationError("mimo_v2_flash", c.text);
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.text;
    } else {
      // rfind with position 0 tests for a prefix, which marks the factory's error; the search
      // after it looks for the specific part anywhere in the text.
      EXPECT_EQ(error.rfind(invalid, 0), 0u) << c.text << ": " << error;
      EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
    }
  }
}

TEST(MiMoV2FlashTest, FP8BlockScalesDecodeBeforeScalingAsNumpyDoes) {
  auto model = tinyModel();
  ASSERT_TRUE(model);
  auto [golden, metadata] =
      mx::load_safetensors((tinyFolder("mimo-v2-flash-fp8.safetensors")).string());
  const auto codes = golden.at("codes");
  ASSERT_EQ(codes.dtype(), mx::uint8);
  const std::string key = "model.layers.0.mlp.gate_proj.weight";
  // A scale belongs to the weight whose key it extends with "_scale_inv". Both go in and one entry
  // comes out: the decoded weight under its own key.
  auto out = model->sanitize(Weights{{key, codes}, {key + "_scale_inv", golden.at("scales")}});
  ASSERT_EQ(out.size(), 1u);
  const auto& weight = out.at(key);
  EXPECT_EQ(weight.dtype(), mx::bfloat16);
  EXPECT_EQ(weight.shape(), (mx::Shape{300, 200}));
  EXPECT_EQ(maxDifference(weight, golden.at("expected")), 0.0f);

  // The codes themselves, at scale 1, and a scale whose weight is absent.
  auto unit =
      model->sanitize(Weights{{key, mx::array({0x38, 0x7E}, {1, 2}, mx::uint8)},
                              {key + "_scale_inv", mx::ones({1, 1})},
                              {"model.layers.0.mlp.up_proj.weight_scale_inv", mx::ones({1, 1})}});
  // In the 8-bit format with 4 exponent bits, 0x38 is 1 (exponent 7, bias 7) and 0x7E is 1.75 *
  // 2^8 = 448, the largest finite value. The scale without a weight is dropped rather than passed
  // on, so one entry of three is left.
  ASSERT_EQ(unit.size(), 1u);
  EXPECT_EQ(maxDifference(unit.at(key), mx::array({1.0f, 448.0f}, {1, 2})), 0.0f);
}

TEST(MiMoV2FlashTest, FP8ExpertsAreDequantizedThenStacked) {
  auto model = tinyModel();
  ASSERT_TRUE(model);
  Weights weights;
  std::vector<mx::array> expected;
  for (int e = 0; e < 8; ++e) {
    for (const char* name : {"gate_proj", "up_proj", "down_proj"}) {
      const bool down = std::string(name) == "down_proj";
      const mx::Shape shape = down ? mx::Shape{64, 32} : mx::Shape{32, 64};
      // randint excludes its upper bound, so the codes run from 0 to 0x7D and are finite; 0x7F
      // would be NaN, and no comparison with it could hold. The explicit random key makes the
      // codes repeatable.
      auto codes =
          mx::astype(mx::random::randint(0, 0x7E, shape, mx::int32, mx::random::key(10 * e + down)),
                     mx::uint8);
      const auto key = "model.layers.1.mlp.experts." + std::to_string(e) + "." + name + ".weight";
      // Scales run from 0.5 to 2.25, a different one for each expert, so a scale applied to the
      // wrong expert or a wrong stacking order changes the result.
      const float s = 0.5f + 0.25f * static_cast<float>(e);
      weights.insert_or_assign(key, codes);
      weights.insert_or_assign(key + "_scale_inv", mx::full({1, 1}, s));
      if (std::string(name) == "gate_proj") {
        // Collected in expert order, since the loop over e is the outer one; stacked on axis 0,
        // this is the expected tensor.
        expected.push_back(
            mx::astype(mx::from_fp8(codes, mx::float32) * mx::array(s), mx::bfloat16));
      }
    }
  }
  auto out = model->sanitize(std::move(weights));
  const auto stacked = out.at("model.layers.1.mlp.switch_mlp.gate_proj.weight");
  EXPECT_EQ(stacked.dtype(), mx::bfloat16);
  EXPECT_EQ(stacked.shape(), (mx::Shape{8, 32, 64}));
  EXPECT_EQ(maxDifference(stacked, mx::stack(expected, 0)), 0.0f);
  EXPECT_EQ(out.at("model.layers.1.mlp.switch_mlp.down_proj.weight").shape(),
            (mx::Shape{8, 64, 32}));
  for (const auto& [k, v] : out) EXPECT_EQ(k.find("scale_inv"), std::string::npos) << k;
}

TEST(MiMoV2FlashTest, ScalesThatDoNotCoverTheirWeightAreTypedErrorsNamingIt) {
  auto model = tinyModel();
  ASSERT_TRUE(model);
  const std::string key = "model.layers.0.mlp.gate_proj.weight";
  const auto codes = mx::zeros({300, 200}, mx::uint8);
  // Each grid fails in its own way: too few blocks along the rows, too few along the columns, an
  // axis too many and an axis too few.
  for (const auto& scale :
       {mx::ones({2, 2}), mx::ones({3, 1}), mx::ones({3, 2, 1}), mx::ones({6})}) {
    try {
      model->sanitize(Weights{{key, codes}, {key + "_scale_inv", scale}});
      ADD_FAILURE() << "no error for scales of " << scale.ndim() << " axes";
    } catch (const nn::UpdateError& error) {
      EXPECT_EQ(error.kind, nn::UpdateError::Kind::mismatchedSize);
      // The error names the weight, not the scale key beside it. An exception of another type is
      // not caught and fails the test.
      EXPECT_EQ(error.path, key);
    }
  }
  try {
    model->sanitize(Weights{{key, mx::zeros({2, 300, 200}, mx::uint8)},
                            {key + "_scale_inv", mx::ones({3, 2})}});
    ADD_FAILURE() << "no error for a weight of three axes";
  } catch (const nn::UpdateError& error) {
    EXPECT_EQ(error.path, key);
  }
}

}  // namespace
