/*
 * Feeds literal JSON to BaseConfiguration::fromJSON and checks what the accessors report and what
 * json::encode writes back. The quantization tests follow one object as it splits into a global
 * setting and per-layer overrides, which quantizationFor then looks up by layer name. The
 * remaining tests cover the choice of end-of-sequence ids and the exact error text for input that
 * cannot be decoded. Each test builds its own configurations, so the tests can run in any order.
 */
#include "VantrelCommon/model/BaseConfiguration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/Decoder.h"
#include "json/Encoder.h"

namespace {

using VantrelCommon::BaseConfiguration;
using Quantization = BaseConfiguration::Quantization;
using ::testing::ElementsAre;

TEST(BaseConfigurationTest, WithoutQuantization) {
  // hidden_size is not a key this type keeps: decoding tolerates it and the encoding below drops
  // it, so a round trip is not lossless.
  auto c = BaseConfiguration::fromJSON(R"({"model_type": "llama", "hidden_size": 8})");
  EXPECT_EQ(c.modelType, "llama");
  EXPECT_FALSE(c.quantization());
  EXPECT_FALSE(c.perLayerQuantization());
  EXPECT_TRUE(c.effectiveEOSTokenIds().empty());
  EXPECT_EQ(json::encode(c), R"({"model_type":"llama"})");
}

TEST(BaseConfigurationTest, JSON5IsAccepted) {
  // The \n has to stay an escape in an ordinary string literal: it ends the // comment, and
  // without it the rest of the object, eos_token_id included, would be part of that comment.
  auto c =
      BaseConfiguration::fromJSON("{model_type: 'qwen2', // comment\n eos_token_id: [1, 2,],}");
  EXPECT_EQ(c.modelType, "qwen2");
  EXPECT_EQ(c.effectiveEOSTokenIds(), (std::set<std::int64_t>{1, 2}));
}

TEST(BaseConfigurationTest, GlobalAndPerLayerQuantization) {
  // Besides the global keys, an entry is a layer override and holds false, true or an object. The
  // strings under quant_method and linear_class are tolerated by name; under another key a string
  // is a type mismatch, as DecodingFailures shows with "layer":"x".
  auto c = BaseConfiguration::fromJSON(R"({
    "model_type": "qwen3",
    "quantization": {
      "group_size": 64, "bits": 4, "quant_method": "mlx", "linear_class": "x",
      "model.layers.0.mlp.down_proj": false,
      "model.layers.1.mlp.down_proj": true,
      "lm_head": {"group_size": 32, "bits": 8, "mode": "mxfp8"}
    }
  })");
  ASSERT_TRUE(c.quantization());
  // With no mode in the JSON, mode() falls back to Affine while storedMode stays empty. Keeping
  // the two apart lets the encoder leave out a mode that was never given.
  EXPECT_EQ(c.quantization()->mode(), nn::QuantizationMode::Affine);
  EXPECT_FALSE(c.quantization()->storedMode);
  auto perLayer = *c.perLayerQuantization();
  // A false override yields an empty result, meaning the layer is not quantized. That differs from
  // a layer with no entry, which gets the global 64/4.
  EXPECT_FALSE(perLayer.quantizationFor("model.layers.0.mlp.down_proj"));
  EXPECT_EQ(perLayer.quantizationFor("model.layers.1.mlp.down_proj"), Quantization(64, 4));
  EXPECT_EQ(perLayer.quantizationFor("lm_head"), Quantization(32, 8, nn::QuantizationMode::Mxfp8));
  // Lookups are exact.
  EXPECT_EQ(perLayer.quantizationFor("model.layers.0.mlp.down_proj.weight"), Quantization(64, 4));
  // Neither a longer nor a shortened name finds the false entry, so both get the global setting. A
  // caller that strips the "model." prefix would therefore treat an excluded layer as quantized.
  EXPECT_EQ(perLayer.quantizationFor("layers.0.mlp.down_proj"), Quantization(64, 4));
  // Three layer entries were given but two are kept, false and lm_head. A true entry says the same
  // as the global setting, so it is not stored and is also missing from the encoding.
  EXPECT_EQ(perLayer.perLayerQuantization.size(), 2u);
  // The comparison is on text, so key order counts: lm_head comes out before model.layers.0
  // although the input had it last.
  EXPECT_EQ(json::encode(c), R"({"model_type":"qwen3","quantization":{"group_size":64,"bits":4,)"
                             R"("lm_head":{"group_size":32,"bits":8,"mode":"mxfp8"},)"
                             R"("model.layers.0.mlp.down_proj":false}})");
}

// Groups of 16 at 6 and 8 bits, which linear layers hold for the kernels (GGUF's Q6_K).
TEST(BaseConfigurationTest, GroupsOf16AtSixAndEightBits) {
  // The global 32/4 differs from both overrides, so a lookup that missed its entry would show up
  // as the wrong setting.
  auto c = BaseConfiguration::fromJSON(R"({"model_type": "m", "quantization": {
      "group_size": 32, "bits": 4,
      "model.layers.0.mlp.down_proj": {"group_size": 16, "bits": 6},
      "model.layers.1.mlp.down_proj": {"group_size": 16, "bits": 8}}})");
  auto perLayer = *c.perLayerQuantization();
  EXPECT_EQ(perLayer.quantizationFor("model.layers.0.mlp.down_proj"), Quantization(16, 6));
  EXPECT_EQ(perLayer.quantizationFor("model.layers.1.mlp.down_proj"), Quantization(16, 8));
}

TEST(BaseConfigurationTest, QuantizationEquality) {
  // Equality compares the stored mode, so an absent mode differs from an explicit Affine.
  // asTuple() compares equal for the two, which makes it the form to use when only the effective
  // setting matters.
  EXPECT_NE(Quantization(64, 4), Quantization(64, 4, nn::QuantizationMode::Affine));
  EXPECT_EQ(Quantization(64, 4).asTuple(),
            Quantization(64, 4, nn::QuantizationMode::Affine).asTuple());
  auto only = BaseConfiguration::fromJSON(
      R"({"model_type":"m","quantization":{"group_size":64,"bits":4}})");
  // A global setting alone still gives a per-layer object, with an empty override map, so callers
  // can use quantizationFor without a special case.
  EXPECT_TRUE(only.perLayerQuantization()->perLayerQuantization.empty());
  EXPECT_EQ(json::encode(*only.quantizationContainer), R"({"group_size":64,"bits":4})");
}

TEST(BaseConfigurationTest, EndOfSequenceIds) {
  struct Case {
    const char* text;
    std::set<std::int64_t> ids;
  };
  // The ids under text_config are used only when the top level has no eos_token_id. In the third
  // case the empty top-level list still counts as present, so the result is empty and not {7}.
  for (const auto& c : std::vector<Case>{
           {R"({"model_type":"m","eos_token_id":2})", {2}},
           {R"({"model_type":"m","eos_token_id":[1,2]})", {1, 2}},
           {R"({"model_type":"m","eos_token_id":[],"text_config":{"eos_token_id":7}})", {}},
           {R"({"model_type":"m","text_config":{"eos_token_id":7,"other":1}})", {7}},
           {R"({"model_type":"m","text_config":{}})", {}},
       }) {
    EXPECT_EQ(BaseConfiguration::fromJSON(c.text).effectiveEOSTokenIds(), c.ids) << c.text;
  }
  auto c = BaseConfiguration::fromJSON(
      R"({"model_type":"m","text_config":{"eos_token_id":[7,8]},"eos_token_id":3})");
  // A single id is written back as a number and a list as a list, although effectiveEOSTokenIds
  // returns a set for both.
  EXPECT_EQ(json::encode(c),
            R"({"model_type":"m","text_config":{"eos_token_id":[7,8]},"eos_token_id":3})");
}

TEST(BaseConfigurationTest, DecodingFailures) {
  struct Case {
    const char* text;
    const char* summary;
  };
  // The summaries are compared whole, including the dotted path from the root. An absent key is a
  // missing field, a null is a missing value. An unknown mode is reported at quantization.mode,
  // but a combination that is rejected as a whole, such as mxfp4 with 64/4, is reported at the
  // object holding it.
  for (const auto& c : std::vector<Case>{
           {R"({"hidden_size": 8})", "Missing field 'model_type'"},
           {R"({"model_type": 3})", "Type mismatch at 'model_type'"},
           {R"({"model_type":"m","quantization":{"bits":4}})",
            "Missing field 'quantization.group_size'"},
           {R"({"model_type":"m","quantization":{"group_size":64,"bits":4,"mode":"int3"}})",
            "Invalid data at 'quantization.mode'"},
           {R"({"model_type":"m","quantization":{"group_size":64,"bits":4,"layer":"x"}})",
            "Type mismatch at 'quantization.layer'"},
           {R"({"model_type":"m","quantization":{"group_size":64,"bits":4,"layer":3}})",
            "Type mismatch at 'quantization.layer'"},
           {R"({"model_type":"m","quantization":{"group_size":64,"bits":4,"layer":null}})",
            "Missing value at 'quantization.layer'"},
           {R"({"model_type":"m","quantization":{"group_size":64,"bits":4,"layer":{"bits":8}}})",
            "Missing field 'quantization.layer.group_size'"},
           // Settings the array framework cannot quantize with; group size 0 would divide by
           // zero inside it.
           {R"({"model_type":"m","quantization":{"group_size":0,"bits":4}})",
            "Invalid data at 'quantization'"},
           {R"({"model_type":"m","quantization":{"group_size":64,"bits":7}})",
            "Invalid data at 'quantization'"},
           {R"({"model_type":"m","quantization":{"group_size":64,"bits":4,"mode":"mxfp4"}})",
            "Invalid data at 'quantization'"},
           {R"({"model_type":"m","quantization":{"group_size":64,"bits":4,)"
            R"("layer":{"group_size":-32,"bits":4}}})",
            "Invalid data at 'quantization.layer'"},
           // Groups of 16 that no kernel multiplies (the kernels take 6 and 8 bits).
           {R"({"model_type":"m","quantization":{"group_size":64,"bits":4,)"
            R"("layer":{"group_size":16,"bits":4}}})",
            "Invalid data at 'quantization.layer'"},
           {R"({"model_type":"m","text_config":[1]})", "Type mismatch at 'text_config'"},
           {R"({"model_type":"m","eos_token_id":"2"})", "Type mismatch at 'eos_token_id'"},
           {R"({"model_type":"m",)", "Invalid JSON"},
       }) {
    try {
      BaseConfiguration::fromJSON(c.text);
      // ADD_FAILURE records the failure and lets the loop go on, so one text that decodes by
      // mistake does not hide the cases after it.
      ADD_FAILURE() << c.text << ": no error";
    } catch (const json::DecodingError& e) {
      EXPECT_STREQ(e.what(), c.summary) << c.text;
    }
  }
  try {
    BaseConfiguration::fromJSON(R"({"model_type":"m","eos_token_id":1.5})");
  } catch (const json::DecodingError& e) {
    EXPECT_EQ(e.debugDescription(), "Expected Int or [Int]");
  }
}

}  // namespace
