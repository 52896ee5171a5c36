// The state-space architectures beyond their golden logits (ArchitectureLogits_test): their
// configuration keys, the caches and key-value heads their patterns give, weight sanitizing,
// the expert routing, the typed errors of configurations and caches they cannot serve, and a
// long decode that must equal one forward.

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <string>

#include "VantrelCommon/cache/ArraysCache.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/models/Mamba2.h"
#include "VantrelLLM/models/NemotronH.h"
#include "json/Decoder.h"
#include "json/DecodingError.h"
#include "support/TinyDecoders.h"

using namespace VantrelLLM;
using namespace llmtest;

namespace {

const float kInfinity = __builtin_inff();

std::string nemotronH(const std::string& extra) {
  return R"({"vocab_size": 16, "hidden_size": 16, "num_hidden_layers": 5,
             "num_attention_heads": 4, "num_key_value_heads": 2, "mamba_num_heads": 4,
             "mamba_head_dim": 4, "ssm_state_size": 8, "conv_kernel": 3, "n_groups": 2,
             "intermediate_size": 24, "moe_intermediate_size": 8,
             "moe_shared_expert_intermediate_size": 8, "n_routed_experts": 4,
             "num_experts_per_tok": 2)" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

std::string creationError(const std::string& type, const std::string& text) {
  try {
    LLMTypeRegistry::shared().createModel(text, type);
  } catch (const json::DecodingError& e) {
    return std::string("decoding: ") + e.debugDescription();
  } catch (const ModelFactoryError& e) {
    return e.what();
  }
  return "";
}

TEST(Mamba2ConfigurationTest, StateSizeAndTimeStepLimitDefaults) {
  const std::string base = R"({"num_heads": 4, "head_dim": 4, "vocab_size": 16,
      "hidden_size": 16, "state_size": 8, "num_hidden_layers": 1, "conv_kernel": 4)";
  auto c = json::decode<Mamba2Configuration>(base + "}");
  EXPECT_EQ(c.ssmStateSize, 8);
  EXPECT_EQ(c.modelType, "mamba2");
  EXPECT_EQ(json::decode<Mamba2Configuration>(base + R"(, "ssm_state_size": 32})").ssmStateSize,
            32);
  EXPECT_EQ(timeStepLimitOf({0.001f}, kInfinity), (TimeStepLimit{0.001f, kInfinity}));
  EXPECT_EQ(timeStepLimitOf({}, kInfinity), (TimeStepLimit{0.0f, kInfinity}));
  EXPECT_EQ(timeStepLimitOf({0.5f, 2.0f}, kInfinity), (TimeStepLimit{0.5f, 2.0f}));
}

TEST(Mamba2ModelTest, SanitizingTransposesConvolutionsOnceAndDropsATiedHead) {
  Weights weights = {{"backbone.layers.0.mixer.conv1d.weight", mx::zeros({6, 1, 4})},
                     {"backbone.layers.1.mixer.conv1d.weight", mx::zeros({6, 4, 1})},
                     {"lm_head.weight", mx::zeros({16, 16})}};
  Mamba2Configuration c;
  c.numHeads = 2;
  c.headDim = 1;
  c.vocabSize = 16;
  c.hiddenSize = 16;
  c.stateSize = c.ssmStateSize = 1;
  c.numHiddenLayers = 2;
  c.convKernel = 4;
  c.tieWordEmbeddings = true;
  auto sanitized = Mamba2Model(c).sanitize(weights);
  EXPECT_EQ(sanitized.at("backbone.layers.0.mixer.conv1d.weight").shape(), (mx::Shape{6, 4, 1}));
  EXPECT_EQ(sanitized.at("backbone.layers.1.mixer.conv1d.weight").shape(), (mx::Shape{6, 4, 1}));
  EXPECT_FALSE(sanitized.contains("lm_head.weight"));
}

TEST(NemotronHConfigurationTest, PatternAndTimeStepLimitsDecodeInTheirForms) {
  struct Case {
    std::string extra;
    std::string pattern;
    TimeStepLimit limit;
  };
  const Case cases[] = {
      {R"("hybrid_override_pattern": "M*M-E")", "M*M-E", {0.0f, kInfinity}},
      {R"("hybrid_override_pattern": ["M*", "M-"])", "M*M-", {0.0f, kInfinity}},
      {R"("hybrid_override_pattern": "M", "time_step_limit_min": [0.001, 50])",
       "M",
       {0.001f, 50.0f}},
      {R"("hybrid_override_pattern": "M", "time_step_limit_min": [0.001])", "M", {0.001f, 0.001f}},
      {R"("hybrid_override_pattern": "M", "time_step_limit_min": 0.25,
          "time_step_limit_max": 8)",
       "M",
       {0.25f, 8.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto record = json::decode<NemotronHConfiguration>(nemotronH(c.extra));
    EXPECT_EQ(record.hybridOverridePattern, c.pattern);
    EXPECT_EQ((TimeStepLimit{record.timeStepLimitMin, record.timeStepLimitMax}), c.limit);
  }
}

TEST(NemotronHConfigurationTest, UnreadablePatternsLimitsAndRoutingAreTypedErrors) {
  EXPECT_EQ(creationError("nemotron_h", nemotronH(R"("hybrid_override_pattern": 3)")),
            "decoding: hybrid_override_pattern must be string or array of strings");
  // An empty limit array has no minimum to read.
  EXPECT_EQ(creationError("nemotron_h", nemotronH(R"("hybrid_override_pattern": "M",
                                                     "time_step_limit_min": [])")),
            "decoding: time_step_limit_min must not be empty");
  EXPECT_NE(creationError("nemotron_h", nemotronH(R"("hybrid_override_pattern": "M*X")"))
                .find("Unknown NemotronH block type: X"),
            std::string::npos);
  EXPECT_NE(creationError("nemotron_h", nemotronH(R"("hybrid_override_pattern": "E",
                                                     "n_group": 2, "topk_group": 3)"))
                .find("topk_group must lie in 1 ... n_group"),
            std::string::npos);
  EXPECT_NE(creationError("nemotron_h", nemotronH(R"("hybrid_override_pattern": "M",
                                                     "n_groups": 3)"))
                .find("mamba heads must be a multiple of the groups"),
            std::string::npos);
}

TEST(NemotronHModelTest, PatternGivesTheCachesAndKeyValueHeads) {
  auto model = std::dynamic_pointer_cast<NemotronHModel>(LLMTypeRegistry::shared().createModel(
      nemotronH(R"("hybrid_override_pattern": "M*M-E")"), "nemotron_h"));
  ASSERT_TRUE(model);
  EXPECT_EQ(model->backbone->layers.size(), 5u);
  EXPECT_EQ(model->kvHeads(), (std::vector<int>{0, 2, 0}));
  EXPECT_EQ(model->backbone->firstAttentionCacheIndex, 1);
  EXPECT_EQ(model->backbone->firstMambaCacheIndex, 0);
  auto caches = model->newCache(std::nullopt);
  ASSERT_EQ(caches.size(), 3u);
  EXPECT_TRUE(std::dynamic_pointer_cast<MambaCache>(caches[0]));
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(caches[1]));
  EXPECT_TRUE(std::dynamic_pointer_cast<MambaCache>(caches[2]));
  // A pattern without attention has no mask to make; one without "M" no state-space mask.
  auto mambaOnly = std::dynamic_pointer_cast<NemotronHModel>(LLMTypeRegistry::shared().createModel(
      nemotronH(R"("hybrid_override_pattern": "M-")"), "nemotron_h"));
  EXPECT_FALSE(mambaOnly->backbone->firstAttentionCacheIndex);
  EXPECT_EQ(mambaOnly->newCache(std::nullopt).size(), 1u);
  // The head width without "head_dim" is hidden / heads.
  EXPECT_EQ(model->backbone->layers[1]->attention->headDim, 4);
}

TEST(NemotronHModelTest, SanitizingStacksExpertWeightsAndLeavesOtherLayers) {
  auto model = std::dynamic_pointer_cast<NemotronHModel>(LLMTypeRegistry::shared().createModel(
      nemotronH(R"("hybrid_override_pattern": "M*M-E")"), "nemotron_h"));
  Weights weights;
  for (int j = 0; j < 4; ++j) {
    const std::string p = "backbone.layers.4.mixer.experts." + std::to_string(j);
    weights.insert_or_assign(p + ".up_proj.weight", mx::full({8, 16}, float(j)));
    weights.insert_or_assign(p + ".down_proj.weight", mx::full({16, 8}, float(j)));
  }
  weights.insert_or_assign("backbone.layers.3.mixer.up_proj.weight", mx::zeros({24, 16}));
  auto sanitized = model->sanitize(weights);
  const auto& fc1 = sanitized.at("backbone.layers.4.mixer.switch_mlp.fc1.weight");
  EXPECT_EQ(fc1.shape(), (mx::Shape{4, 8, 16}));
  EXPECT_EQ(mx::take(mx::reshape(fc1, {-1}), mx::array(3 * 128)).item<float>(), 3.0f);
  EXPECT_EQ(sanitized.at("backbone.layers.4.mixer.switch_mlp.fc2.weight").shape(),
            (mx::Shape{4, 16, 8}));
  EXPECT_FALSE(sanitized.contains("backbone.layers.4.mixer.experts.0.up_proj.weight"));
  EXPECT_TRUE(sanitized.contains("backbone.layers.3.mixer.up_proj.weight"));
}

TEST(NemotronHRouterTest, GroupsAreRankedByTheirTwoLargestScores) {
  // Twelve experts in four groups of three, two groups kept, two experts per token. All router
  // logits are 0 (scores 0.5), so the selection bias alone decides: by their two largest biased
  // scores groups 0 (1.9) and 1 (1.61) are kept, and experts 0 and 4 win; by their two
  // smallest, groups 1 and 3 would be kept instead.
  NemotronHConfiguration c;
  c.hiddenSize = 4;
  c.nRoutedExperts = 12;
  c.numExpertsPerTok = 2;
  c.nGroup = 4;
  c.topkGroup = 2;
  c.routedScalingFactor = 2.5f;
  NemotronHMoEGate gate(c);
  gate.eScoreCorrectionBias =
      mx::array({0.9f, 0.0f, 0.0f, 0.3f, 0.31f, 0.29f, 0.2f, 0.2f, -0.4f, 0.05f, 0.05f, 0.05f});
  auto [indices, weights] = gate(mx::zeros({1, 1, 4}));
  auto chosen = mx::sort(mx::reshape(indices, {-1}));
  EXPECT_TRUE(mx::array_equal(chosen, mx::array({0, 4}, mx::uint32)).item<bool>() ||
              mx::array_equal(chosen, mx::array({0, 4})).item<bool>());
  // The weights are the unbiased scores, normalized and scaled: 0.5 / 1.0 · 2.5 each.
  EXPECT_NEAR(mx::max(weights).item<float>(), 1.25f, 1e-6f);
  EXPECT_NEAR(mx::min(weights).item<float>(), 1.25f, 1e-6f);
}

TEST(StateSpaceCacheTest, ACacheOfAnotherKindIsATypedError) {
  for (const char* folder : {"tiny-mamba2", "tiny-nemotron-h"}) {
    SCOPED_TRACE(folder);
    auto model = loadTinyModel(folder);
    auto cache = model->newCache(std::nullopt);
    cache[0] = std::make_shared<KVCacheSimple>();
    EXPECT_THROW((*model)(mx::array({1, 2}, {1, 2}), cache), KVCacheError);
  }
}

TEST(StateSpaceDecodeTest, PrefillThenThreeHundredStepsEqualsOneForward) {
  mx::random::seed(38);
  auto tokens = mx::random::randint(0, 64, {1, 310}, mx::int32);
  for (const char* folder : {"tiny-mamba2", "tiny-nemotron-h-moe"}) {
    SCOPED_TRACE(folder);
    auto model = loadTinyModel(folder);
    auto whole = (*model)(tokens, std::nullopt);
    auto cache = model->newCache(std::nullopt);
    auto logits = (*model)(mx::slice(tokens, {0, 0}, {1, 10}), cache);
    std::vector<mx::array> rows = {logits};
    for (int i = 10; i < 310; ++i) {
      rows.push_back((*model)(mx::slice(tokens, {0, i}, {1, i + 1}), cache));
      if (i % 50 == 0) mx::eval(rows.back());
    }
    EXPECT_LT(maxAbsDifference(mx::concatenate(rows, 1), whole), 2e-4f);
  }
}

}  // namespace
