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
#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/models/Mamba2.h"
#include "json/Decoder.h"
#include "support/TinyDecoders.h"

using namespace VantrelLLM;
using namespace llmtest;

namespace {

const float kInfinity = __builtin_inff();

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

TEST(StateSpaceCacheTest, ACacheOfAnotherKindIsATypedError) {
  for (const char* folder : {"tiny-mamba2"}) {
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
  for (const char* folder : {"tiny-mamba2"}) {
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
