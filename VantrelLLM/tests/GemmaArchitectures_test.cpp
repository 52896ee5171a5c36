// The Gemma decoders beyond their golden logits (ArchitectureLogits_test): configuration
// defaults and nesting, the cache lists and the Gemma3 prefill walk, multimodal checkpoints,
// the translation messages, decoding over 8-bit and bounded caches, Gemma3n's sharing map and
// per-layer vocabulary, and the configurations no model is built from.

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <string>
#include <vector>

#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/RotatingKVCache.h"
#include "VantrelCommon/load/ChatMessage.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/load/UserInput.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/models/Gemma.h"
#include "VantrelLLM/models/Gemma2.h"
#include "VantrelLLM/models/Gemma3Text.h"
#include "VantrelLLM/models/Gemma3nText.h"
#include "json/Decoder.h"
#include "json/DecodingError.h"
#include "json/Encoder.h"
#include "nlohmann/json.hpp"
#include "nn/Quantized.h"
#include "support/GraphPrimitives.h"
#include "support/GreedyGeneration.h"
#include "support/QuantizedCacheDecoding.h"
#include "support/TinyDecoders.h"

using namespace VantrelLLM;
using namespace llmtest;

namespace {

using Json = nlohmann::ordered_json;

// Random weights from a fixed seed.
std::shared_ptr<LanguageModel> create(const Json& config) {
  // Reseeding right before each creation ties the weights to the configuration alone, not to the
  // tests or models that ran earlier in the process.
  mx::random::seed(3101);
  return LLMTypeRegistry::shared().createModel(config.dump(), config["model_type"]);
}

// A small Gemma3 of random weights.
Json gemma3Config(int layers, int pattern, int window) {
  // Layer i is global when i % pattern == pattern - 1: pattern 1 makes every layer global, and a
  // pattern above the layer count leaves none global. head_dim is given explicitly because
  // hidden_size / num_attention_heads would be 16.
  return {{"model_type", "gemma3_text"},
          {"hidden_size", 32},
          {"num_hidden_layers", layers},
          {"intermediate_size", 48},
          {"num_attention_heads", 2},
          {"num_key_value_heads", 1},
          {"head_dim", 32},
          {"vocab_size", 64},
          {"sliding_window", window},
          {"sliding_window_pattern", pattern}};
}

// The tiny Gemma3n's text configuration, flat.
Json gemma3nConfig() {
  // Taken from the folder's file, so layer types and widths fit its layer count. Setting
  // model_type lets create() look the flat object up in the registry as it would a whole
  // configuration.
  auto c = Json::parse(readText(tinyFolder("tiny-gemma3n") / "config.json"))["text_config"];
  c["model_type"] = "gemma3n";
  return c;
}

mx::array promptTokens(int n) {
  // Ids 0, 7, 14, ... 63, 6, ...: since 7 and 64 share no factor, the first 64 ids are all
  // different, and all stay below the vocabulary of 64.
  return mx::remainder(mx::arange(n, mx::int32) * mx::array(7, mx::int32),
                       mx::array(64, mx::int32));
}

TEST(Gemma3TextTest, AnEmptyConfigurationTakesTheDefaults) {
  // Only the model type is given, so each value below comes from the decoder's own fallback.
  const auto c = json::decode<Gemma3TextConfiguration>(R"({"model_type": "gemma3"})");
  EXPECT_EQ(c.hiddenSize, 1152);
  EXPECT_EQ(c.hiddenLayers, 26);
  EXPECT_EQ(c.intermediateSize, 6912);
  EXPECT_EQ(c.attentionHeads, 4);
  EXPECT_EQ(c.headDim, 256);
  EXPECT_EQ(c.rmsNormEps, 1e-6f);
  EXPECT_EQ(c.vocabularySize, 262144);
  EXPECT_EQ(c.kvHeads, 1);
  EXPECT_EQ(c.ropeTheta, 1000000.0f);
  EXPECT_EQ(c.ropeLocalBaseFreq, 10000.0f);
  EXPECT_FALSE(c.ropeTraditional);
  EXPECT_EQ(c.queryPreAttnScalar, 256.0f);
  EXPECT_EQ(c.slidingWindow, 512);
  EXPECT_EQ(c.slidingWindowPattern, 6);
  EXPECT_EQ(c.maxPositionEmbeddings, 32768);
  EXPECT_FALSE(c.ropeScaling);
}

TEST(Gemma3TextTest, ATextConfigIsReadAloneAndEncodedFlat) {
  // The two hidden sizes disagree on purpose: 640 must win over 7, which shows that nothing
  // outside text_config is mixed in.
  const auto c = json::decode<Gemma3TextConfiguration>(
      R"({"model_type": "gemma3", "hidden_size": 7,
          "text_config": {"model_type": "gemma3_text", "hidden_size": 640}})");
  EXPECT_EQ(c.modelType, "gemma3_text");
  EXPECT_EQ(c.hiddenSize, 640);
  // Encoding loses the nesting, so the written form decodes again as a plain text configuration.
  const auto encoded = Json::parse(json::encode(c));
  EXPECT_FALSE(encoded.contains("text_config"));
  EXPECT_EQ(encoded["hidden_size"], 640);
  // The nested object has no model_type here. The outer one does not stand in for it, so decoding
  // fails instead of mixing the two levels.
  EXPECT_THROW(json::decode<Gemma3TextConfiguration>(
                   R"({"model_type": "gemma3", "text_config": {"hidden_size": 640}})"),
               json::DecodingError);
}

TEST(Gemma3TextTest, GlobalLayersGrowBy1024AndSlidingLayersRotateOverTheWindow) {
  auto model = create(gemma3Config(26, 6, 512));
  const auto caches = model->newCache(std::nullopt);
  ASSERT_EQ(caches.size(), 26u);
  for (int i = 0; i < 26; ++i) {
    SCOPED_TRACE(i);
    // With pattern 6 the global layers are 5, 11, 17 and 23. Layers 24 and 25 begin a fifth group
    // that never reaches its global layer, so they slide.
    if (i % 6 == 5) {
      auto simple = std::dynamic_pointer_cast<KVCacheSimple>(caches[i]);
      ASSERT_TRUE(simple);
      EXPECT_EQ(simple->step(), 1024);
    } else {
      auto rotating = std::dynamic_pointer_cast<RotatingKVCache>(caches[i]);
      ASSERT_TRUE(rotating);
      EXPECT_EQ(rotating->maxSize(), std::optional<int>(512));
    }
  }
}

TEST(Gemma3TextTest, PrefillChunksNeverExceedTheWindow) {
  // Layer 0 slides over 512 tokens and layer 1 is global, so both kinds of cache take part in the
  // prefill.
  auto model = create(gemma3Config(2, 2, 512));
  struct Case {
    const char* name;
    int prompt;
    PrefillParameters parameters;
    std::vector<int> ends;  // of the chunks run
  };
  // In the first case the step of 2048 would take everything at once, but the window of 512 is the
  // tighter limit: 999 tokens run as chunks of 500 and 499, and the last token is left for the
  // caller. A single token is already that remainder, so no chunk runs. Unchunked hands the whole
  // prompt back.
  const Case cases[] = {
      {"1000 tokens, step 2048", 1000, {.stepSize = 2048}, {500, 999}},
      {"one token", 1, {.stepSize = 2048}, {}},
      {"unchunked", 1000, {.chunking = PrefillParameters::Chunking::unchunked}, {}},
  };
  // Copied from the const table because the progress callback is set on the copy. The callback
  // refers to this iteration's list, so neither may outlive the loop body.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> ends;
    c.parameters.progress = [&](int processed, int) { ends.push_back(processed); };
    auto cache = model->newCache(std::nullopt);
    auto result =
        model->prepare(LMInput(promptTokens(c.prompt)), cache, std::nullopt, c.parameters);
    ASSERT_TRUE(result.isTokens());
    EXPECT_EQ(ends, c.ends);
    // The last reported end is the number of tokens already in the caches. The remainder and the
    // offset must agree with it: after 999 of 1000, one token is left and the offset is 999. With
    // no chunk run, the offset stays 0.
    const int done = c.ends.empty() ? 0 : c.ends.back();
    EXPECT_EQ(result.tokens().tokens.shape(-1), c.prompt - done);
    // Layer 1 is the global one, whose cache keeps every token it was given.
    EXPECT_EQ(cache[1]->offset(), done);
  }
}

TEST(Gemma3TextTest, AnEmptyPromptWarnsAndLeavesNothing) {
  // Both families are run, since each has to handle the empty prompt in the same way.
  for (const auto& config : {gemma3Config(2, 2, 8), gemma3nConfig()}) {
    auto model = create(config);
    auto cache = model->newCache(std::nullopt);
    // The warning goes to standard output, and the capture has to begin before prepare. It is
    // compared as a whole, so any further output would also fail the test.
    testing::internal::CaptureStdout();
    auto result = model->prepare(LMInput(mx::zeros({0}, mx::int32)), cache, std::nullopt,
                                 PrefillParameters{});
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning: Preparing with empty prompt tokens.\n");
    ASSERT_TRUE(result.isTokens());
    EXPECT_EQ(result.tokens().tokens.size(), 0u);
    // The empty remainder keeps the integer type of token ids, so it can still be treated as ids.
    EXPECT_EQ(result.tokens().tokens.dtype(), mx::int32);
    EXPECT_FALSE(result.tokens().mask);
  }
}

TEST(Gemma3TextTest, MultimodalCheckpointsKeepTheLanguageModelCutToTheVocabulary) {
  const int vocabulary = 262144;
  auto config = gemma3Config(1, 1, 8);
  config["vocab_size"] = vocabulary;
  auto model = create(config);
  // The embedding is in quantized form: four 32-bit words per row hold 32 values of 4 bits, with
  // one scale and one bias. Its 262208 rows are 64 more than the vocabulary, and all three arrays
  // must be cut alike or the rows would no longer match.
  Weights weights = {
      {"language_model.model.embed_tokens.weight", mx::zeros({262208, 4}, mx::uint32)},
      {"language_model.model.embed_tokens.scales", mx::zeros({262208, 1})},
      {"language_model.model.embed_tokens.biases", mx::zeros({262208, 1})},
      {"language_model.model.norm.weight", mx::zeros({32})},
      {"vision_tower.vision_model.patch.weight", mx::zeros({2})},
      {"multi_modal_projector.weight", mx::zeros({2})},
  };
  const auto out = model->sanitize(weights);
  // Seven entries: the three embedding arrays, their three copies as the head, and the norm. The
  // two vision entries are dropped.
  EXPECT_EQ(out.size(), 7u);
  for (const char* key :
       {"model.embed_tokens.weight", "model.embed_tokens.scales", "model.embed_tokens.biases",
        "lm_head.weight", "lm_head.scales", "lm_head.biases"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(out.contains(key));
    EXPECT_EQ(out.at(key).shape(0), vocabulary);
  }
  // A checkpoint with its own head keeps it.
  const auto own = model->sanitize(
      {{"lm_head.weight", mx::ones({3, 2})}, {"model.embed_tokens.weight", mx::zeros({3, 2})}});
  // The head is all ones and the embedding all zeros, so a head overwritten by the embedding would
  // differ by 1.
  EXPECT_EQ(maxAbsDifference(own.at("lm_head.weight"), mx::ones({3, 2})), 0.0f);
}

// Float16 activations, which the fused blocks do not take, keep the clipped residual in a
// decoding step: where the plain sum of the residual and the branch overflows float16, the
// block's output stops at the largest finite float16.
TEST(Gemma3TextTest, AFloat16DecodingStepKeepsTheClippedResidual) {
  // Pattern 1 makes layer 0 global, which suits the simple cache used below.
  const auto configuration = json::decode<Gemma3TextConfiguration>(gemma3Config(1, 1, 8).dump());
  mx::random::seed(3102);
  Gemma3TransformerBlock block(configuration, 0);
  // The parameters are converted as well as the inputs. Float32 weights would promote the
  // activations, and nothing would overflow.
  block.update(block.parameters().mapValues<mx::array>(
      [](const mx::array& a) { return mx::astype(a, mx::float16); }));
  // The feed-forward branch normed to some thousands on top of residuals of 64000.
  block.postFeedforwardNorm->weight = mx::full({32}, 1e4f, mx::float16);
  KVCacheSimple cache;
  // Three tokens go in first and are evaluated, so the next call is a true decoding step: one
  // position over an existing history.
  mx::eval(block(mx::random::normal({1, 3, 32}, mx::float16), AttentionMaskMode::causal(), &cache));
  const auto out =
      block(mx::full({1, 1, 32}, 64000.0f, mx::float16), AttentionMaskMode::none(), &cache);
  // The graph is read before anything is evaluated, because evaluation detaches an array from the
  // operations that made it.
  EXPECT_FALSE(primitivesOf(out).contains("CpuAttentionBlock"));
  ASSERT_EQ(out.dtype(), mx::float16);
  // Widening to float32 is exact and keeps infinities, so the checks below see what float16 really
  // held.
  const auto magnitude = mx::astype(mx::abs(out), mx::float32);
  EXPECT_TRUE(mx::all(mx::isfinite(magnitude)).item<bool>());
  // 65504 is the largest finite float16. A residual of 64000 leaves room for only about 1500 more,
  // so a branch of some thousands passes the limit and must be clipped to exactly this value.
  EXPECT_EQ(mx::max(magnitude).item<float>(), 65504.0f);
}

TEST(Gemma3TextTest, FewerLayersThanThePatternDecodeWithCaches) {
  // No layer is global: the full-attention mask has no cache of its own to come from.
  auto model = create(gemma3Config(2, 6, 4));
  // The reference: all nine positions in one forward without caches, where the sliding window
  // exists only in the mask.
  auto full = (*model)(mx::reshape(promptTokens(9), {1, 9}), std::nullopt);
  auto cache = model->newCache(std::nullopt);
  for (int i = 0; i < 9; ++i) {
    // One token per step. From position 4 on the history is longer than the window of 4, so the
    // rotated cache must give the same result as the sliding mask of the full forward.
    auto step = (*model)(mx::reshape(mx::slice(promptTokens(9), {i}, {i + 1}), {1, 1}), cache);
    EXPECT_LT(maxAbsDifference(mx::squeeze(step, {0, 1}),
                               mx::squeeze(mx::slice(full, {0, i, 0}, {1, i + 1, 64}), {0, 1})),
              1e-4f)
        << "position " << i;
  }
}

TEST(TranslateGemma3MessageGeneratorTest, UserMessagesCarryTheLanguageCodes) {
  const std::vector<Chat::Message> chat = {
      Chat::Message::system("be brief"), Chat::Message::user("Hallo"),
      Chat::Message::assistant("Hello"), Chat::Message::user("Tschüss")};
  const TranslateGemma3MessageGenerator generator;
  const auto messages = generator.generate(UserInput::fromChat(
      chat, {}, std::nullopt, Json{{"source_lang_code", "de"}, {"target_lang_code", "en"}}));
  const Json part = {
      {"type", "text"}, {"source_lang_code", "de"}, {"target_lang_code", "en"}, {"text", "Hallo"}};
  // Four messages go in and three come out: the system message is left out once both language
  // codes are present.
  ASSERT_EQ(messages.size(), 3u);
  // User content becomes a list with a single part holding the codes and the text, while assistant
  // content stays a plain string.
  EXPECT_EQ(messages[0], (Json{{"role", "user"}, {"content", Json::array({part})}}));
  EXPECT_EQ(messages[1], (Json{{"role", "assistant"}, {"content", "Hello"}}));
  EXPECT_EQ(messages[2]["content"][0]["text"], "Tschüss");
  // Without both codes as strings: the default messages, the system one included.
  for (const Json& context : {Json{{"source_lang_code", "de"}},
                              Json{{"source_lang_code", "de"}, {"target_lang_code", 3}}}) {
    // One context lacks the target code and the other gives it as a number. Both fall back, so a
    // code counts only when it is a string.
    const auto plain = generator.generate(UserInput::fromChat(chat, {}, std::nullopt, context));
    ASSERT_EQ(plain.size(), 4u);
    EXPECT_EQ(plain[0]["role"], "system");
  }
}

// Decoding of 12 prompt tokens through the caches of newCache converted to 8 bits after each
// step, against the full forward. Head width 32 for the 8-bit groups.
void expectDecodingOver8BitCaches(const Json& config, float share = 0.015f) {
  SCOPED_TRACE(config["model_type"].get<std::string>());
  auto model = create(config);
  expectStepsFollowTheFullForward(*model, promptTokens(12), {.kvBits = 8, .shareOfRange = share});
}

TEST(GemmaDecodingTest, StepsOver8BitCachesFollowTheFullForward) {
  // With pattern 3, layers 0 and 1 slide over 4 tokens and layer 2 is global. The 12 prompt tokens
  // therefore run well past the window.
  expectDecodingOver8BitCaches(gemma3Config(3, 3, 4));
  auto gemma2 = gemma3Config(3, 1, 4);
  gemma2.erase("sliding_window_pattern");
  gemma2["model_type"] = "gemma2";
  gemma2["rms_norm_eps"] = 1e-6;
  gemma2["attn_logit_softcapping"] = 50.0;
  gemma2["final_logit_softcapping"] = 30.0;
  // Equal to the head width of 32.
  gemma2["query_pre_attn_scalar"] = 32;
  // Every layer's history is 8-bit, and the norm after attention scales its error up with the
  // small attention outputs of random weights.
  expectDecodingOver8BitCaches(gemma2, 0.04f);
  auto gemma = gemma2;
  gemma["model_type"] = "gemma";
  expectDecodingOver8BitCaches(gemma);
  auto gemma3n = gemma3nConfig();
  // The weights are random, so the head width can change without a checkpoint having to match it.
  gemma3n["head_dim"] = 32;
  expectDecodingOver8BitCaches(gemma3n);
}

TEST(Gemma2Test, BoundedCachesRotateAndKeepTheirMaskFitted) {
  // A bounded request gives rotating caches: their keys fall short of offset + L once the
  // capacity is passed, and the mask follows what they return.
  auto model = loadTinyModel("tiny-gemma2-long-window");
  const auto golden = tinyGolden("tiny-gemma2-long-window");
  GenerateParameters parameters;
  // Sets the capacity of the rotating caches. The first part compares against golden logits, the
  // second uses a capacity of 5 and checks only that the step still works.
  parameters.maxKVSize = 32;
  auto cache = model->newCache(parameters);
  ASSERT_TRUE(std::dynamic_pointer_cast<RotatingKVCache>(cache[0]));
  const int total = golden.tokens.shape(0);
  auto result = model->prepare(LMInput(golden.tokens), cache, std::nullopt, {.stepSize = 4});
  // Index of the first token that prefill left over. If 3 of 20 tokens were left it would be 17,
  // and the logits are compared with golden rows 17 to 19 only.
  const int at = total - result.tokens().tokens.shape(-1);
  auto logits = (*model)(mx::reshape(result.tokens().tokens, {1, -1}), cache);
  EXPECT_LT(maxAbsDifference(mx::squeeze(logits, 0),
                             mx::slice(golden.logits, {at, 0}, {total, golden.logits.shape(1)})),
            1e-4f);
  // Past a capacity smaller than the prompt the step still runs, over the kept keys.
  parameters.maxKVSize = 5;
  // Fresh caches, because the earlier ones already hold the whole prompt and were made with the
  // larger capacity.
  cache = model->newCache(parameters);
  model->prepare(LMInput(golden.tokens), cache, std::nullopt, {.stepSize = 3});
  // Two tokens at once, so the step needs a mask of two rows whose width fits the keys the full
  // cache returns. Tokens have been dropped by now, so there are no golden logits to compare with,
  // only shape and finiteness.
  auto step = (*model)(mx::reshape(mx::slice(golden.tokens, {0}, {2}), {1, 2}), cache);
  EXPECT_EQ(step.shape(), (mx::Shape{1, 2, 64}));
  EXPECT_TRUE(mx::all(mx::isfinite(step)).item<bool>());
}

TEST(Gemma3nTextTest, TheThirtyFiveLayerSharingMap) {
  auto config = gemma3nConfig();
  config["num_hidden_layers"] = 35;
  config["num_kv_shared_layers"] = 15;
  // One number serves all 35 layers. A list would need an entry per layer.
  config["intermediate_size"] = 16;
  // The tiny configuration's list fits its own layer count, and a list of the wrong length is
  // refused at creation.
  config.erase("activation_sparsity_pattern");
  Json types = Json::array();
  // Every fifth layer is full: 4, 9, 14, 19, 24, 29 and 34.
  for (int i = 0; i < 35; ++i) types.push_back(i % 5 == 4 ? "full_attention" : "sliding_attention");
  config["layer_types"] = types;
  auto model = std::dynamic_pointer_cast<Gemma3nTextModel>(create(config));
  ASSERT_TRUE(model);
  const auto& lm = *model->languageModel;
  // 35 - 15 = 20: layers 0 to 19 own a cache each, and the later ones only read those.
  EXPECT_EQ(lm.firstKvSharedLayerIdx, 20);
  EXPECT_EQ(model->newCache(std::nullopt).size(), 20u);
  for (int i = 0; i < 35; ++i) {
    SCOPED_TRACE(i);
    // A sharing layer reads the last owned cache of its own type: 19 is the last full layer below
    // 20 and 18 the last sliding one. Layer 24 therefore maps to 19 and layer 25 to 18.
    EXPECT_EQ(lm.layerIdxToCacheIdx[i], i < 20 ? i : (i % 5 == 4 ? 19 : 18));
  }
}

TEST(Gemma3nTextTest, IdsBeyondThePerLayerVocabularyReadRowZero) {
  auto model = std::dynamic_pointer_cast<Gemma3nTextModel>(loadTinyModel("tiny-gemma3n"));
  ASSERT_TRUE(model);
  // Id 0 is the reference, 47 the last id with a row of its own, 48 and 63 lie past the per-layer
  // table though 63 is still a token id, and -1 is below it.
  auto inputs = model->languageModel->getPerLayerInputs(mx::array({0, 47, 48, 63, -1}, {1, 5}));
  // One position's values for all layers: 6 layers of 8 values each.
  auto row = [&](int i) { return mx::slice(inputs, {0, i, 0, 0}, {1, i + 1, 6, 8}); };
  EXPECT_EQ(maxAbsDifference(row(2), row(0)), 0.0f);
  EXPECT_EQ(maxAbsDifference(row(3), row(0)), 0.0f);
  EXPECT_EQ(maxAbsDifference(row(4), row(0)), 0.0f);
  // The control: id 47 must differ from id 0, otherwise the equalities above would also hold for a
  // table of identical rows.
  EXPECT_GT(maxAbsDifference(row(1), row(0)), 0.0f);
}

TEST(Gemma3nTextTest, MultimodalCheckpointsLeaveTheirTowers) {
  auto model = create(gemma3nConfig());
  const auto out =
      model->sanitize({{"model.language_model.embed_tokens.weight", mx::zeros({70, 32})},
                       {"model.language_model.layers.0.mlp.up_proj.weight", mx::zeros({48, 32})},
                       {"language_model.norm.weight", mx::zeros({32})},
                       {"model.vision_tower.timm_model.conv_stem.conv.weight", mx::zeros({2})},
                       {"model.audio_tower.conv.weight", mx::zeros({2})},
                       {"model.embed_vision.embedding.weight", mx::zeros({2})}});
  // Both prefixes, with and without the leading "model.", end up under language_model. The two
  // towers and the vision embedding are dropped.
  ASSERT_EQ(out.size(), 3u);
  // 70 rows are cut to the vocabulary of 64.
  EXPECT_EQ(out.at("language_model.embed_tokens.weight").shape(0), 64);
  EXPECT_TRUE(out.contains("language_model.layers.0.mlp.up_proj.weight"));
  EXPECT_TRUE(out.contains("language_model.norm.weight"));
}

// Every configuration no model can be built from is refused at creation with a typed error.
TEST(GemmaConfigurationTest, LimitsAreTypedErrorsOfModelCreation) {
  struct Case {
    const char* name;
    Json config;
    const char* message;  // a part of the error's text
  };
  // Starts from a configuration that is otherwise valid with 4 layers and changes one key, so the
  // error can be traced to that key.
  auto gemma3 = [](const char* key, const Json& value) {
    auto c = gemma3Config(4, 2, 4);
    c[key] = value;
    return c;
  };
  // The changed object is nested under text_config, so these limits are also checked through the
  // nested form.
  auto gemma3n = [](const char* key, const Json& value) {
    auto c = gemma3nConfig();
    c[key] = value;
    return Json{{"model_type", "gemma3n"}, {"text_config", c}};
  };
  // Lists are refused when they do not fit the layer count: one type for 4 layers, or two widths
  // for the 6 of Gemma3n. Seven shared layers are more than those 6. The per-layer width is the
  // largest 32-bit integer, so multiplying it by the layer count overflows an int.
  const Case cases[] = {
      {"pattern 0", gemma3("sliding_window_pattern", 0), "sliding_window_pattern"},
      {"pattern -1", gemma3("sliding_window_pattern", -1), "sliding_window_pattern"},
      {"no kv heads", gemma3("num_key_value_heads", 0), "num_key_value_heads"},
      {"heads not divisible",
       [&] {
         auto c = gemma3("num_key_value_heads", 2);
         // 3 attention heads over 2 key/value heads: 3 is no multiple of 2.
         c["num_attention_heads"] = 3;
         return c;
       }(),
       "multiple"},
      {"short layer types", gemma3("layer_types", Json::array({"full_attention"})), "layer_types"},
      {"soft cap", gemma3("final_logit_softcapping", 30.0), "final_logit_softcapping"},
      {"activation", gemma3("hidden_activation", "relu"), "hidden_activation"},
      {"bias", gemma3("attention_bias", true), "attention_bias"},
      {"bidirectional", gemma3("use_bidirectional_attention", true), "use_bidirectional_attention"},
      {"3n no kv heads", gemma3n("num_key_value_heads", 0), "num_key_value_heads"},
      {"3n short widths", gemma3n("intermediate_size", Json::array({8, 8})), "intermediate_size"},
      {"3n short layer types",
       gemma3n("layer_types", Json::array({"sliding_attention", "full_attention"})), "layer_types"},
      {"3n short sparsity", gemma3n("activation_sparsity_pattern", Json::array({0.5})),
       "activation_sparsity_pattern"},
      {"3n too many shared", gemma3n("num_kv_shared_layers", 7), "num_kv_shared_layers"},
      {"3n no altup", gemma3n("altup_num_inputs", 0), "altup_num_inputs"},
      {"3n per-layer width", gemma3n("hidden_size_per_layer_input", 2147483647), "per-layer"},
      {"3n laurel rank", gemma3n("laurel_rank", 0), "laurel_rank"},
      {"3n active index", gemma3n("altup_active_idx", 4), "altup_active_idx"},
      {"3n null types", gemma3n("layer_types", nullptr),
       "Layer type 'sliding_attention' not found in layer_types"},
      {"3n no full layer",
       gemma3n("layer_types",
               Json::array({"sliding_attention", "sliding_attention", "sliding_attention",
                            "sliding_attention", "sliding_attention", "sliding_attention"})),
       "Layer type 'full_attention' not found in layer_types"},
      {"3n shared unknown type",
       gemma3n("layer_types",
               Json::array({"sliding_attention", "full_attention", "sliding_attention",
                            "full_attention", "sliding_attention", "global_attention"})),
       "Unknown layer type: global_attention"},
      {"3n mask source shared", gemma3n("num_kv_shared_layers", 4), "KV-shared"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reaching the failure line means that creation succeeded. Only ModelFactoryError is caught,
    // so an error of another type leaves the loop and fails the test.
    try {
      create(c.config);
      ADD_FAILURE() << "created a model";
    } catch (const ModelFactoryError& e) {
      // Matching a part of the text shows that the intended limit was hit and not another one,
      // while the wording around it stays free to change.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(GemmaConfigurationTest, GemmaReadsItsActivationAndItsOptionalRotary) {
  Json gemma = {{"model_type", "gemma"},  {"hidden_size", 8},         {"num_hidden_layers", 1},
                {"intermediate_size", 8}, {"num_attention_heads", 1}, {"head_dim", 8},
                {"rms_norm_eps", 1e-6},   {"vocab_size", 8},          {"num_key_value_heads", 1}};
  // No rotary or activation key is present, so the accessors must supply the values.
  const auto plain = json::decode<GemmaConfiguration>(gemma.dump());
  EXPECT_EQ(plain.ropeTheta(), 10000.0f);
  EXPECT_FALSE(plain.ropeTraditional());
  EXPECT_EQ(plain.activation(), nn::GELU::Approximation::none);
  const auto encoded = Json::parse(json::encode(plain));
  // The fallbacks exist only in the accessors. Keys absent from the input stay absent when
  // encoded.
  EXPECT_FALSE(encoded.contains("rope_theta"));
  EXPECT_FALSE(encoded.contains("rope_traditional"));
  // Both keys are set to different values: hidden_activation wins with the tanh approximation, and
  // hidden_act counts only once the other is erased.
  gemma["hidden_act"] = "gelu";
  gemma["hidden_activation"] = "gelu_pytorch_tanh";
  EXPECT_EQ(json::decode<GemmaConfiguration>(gemma.dump()).activation(),
            nn::GELU::Approximation::tanh);
  gemma.erase("hidden_activation");
  EXPECT_EQ(json::decode<GemmaConfiguration>(gemma.dump()).activation(),
            nn::GELU::Approximation::none);
}

}  // namespace

namespace {

// A decode step of a Gemma3 shaped like the published 270M one (head width 256, one key/value
// head, a 262,144-row tied head), 4-bit weights: every product, norm, rotation and attention runs
// on the CPU kernels, none on the framework's own operations; each half of a block is one fused
// operation.
TEST(GemmaDecodingTest, ADecodeStepRunsOnTheKernels) {
  auto config = gemma3Config(2, 2, 8);
  config["hidden_size"] = 64;
  config["num_attention_heads"] = 4;
  config["head_dim"] = 256;
  config["vocab_size"] = 262144;
  auto model = create(config);
  // The returned weights are dropped, so the call matters only for what it does to the model
  // itself.
  model->sanitize({});
  nn::quantize(*model, 64, 4);
  auto cache = model->newCache(std::nullopt);
  // The prompt is evaluated now, so its operations do not show up in the graph of the step
  // inspected below.
  mx::eval((*model)(mx::reshape(promptTokens(12), {1, 12}), cache));
  // The caches are evaluated too. Any state still pending would carry the prompt's operations into
  // the next graph.
  for (const auto& c : cache) mx::eval(c->innerState());
  // The step is only built, never evaluated: its operation names are read from the lazy graph.
  const auto names = primitivesOf((*model)(mx::array({5}, {1, 1}), cache));
  for (const char* framework :
       {"Matmul", "QuantizedMatmul", "ScaledDotProductAttention", "RMSNorm", "RoPE", "Softmax"}) {
    EXPECT_FALSE(names.contains(framework)) << framework;
  }
  // The fused operations must be present as well, since the absences above would also hold for an
  // empty set of names.
  EXPECT_TRUE(names.contains("CpuAttentionBlock"));
  EXPECT_TRUE(names.contains("CpuGatedMLPBlock"));
}

// Each model type, loaded from its tiny folder through the registry, generates greedily what
// the full forward picks token by token.
TEST(GemmaDecodingTest, EachFolderGeneratesGreedily) {
  for (const char* folder :
       {"tiny-gemma", "tiny-gemma2", "tiny-gemma3-multimodal", "tiny-gemma3", "tiny-gemma3n"}) {
    expectFolderGeneratesGreedily(folder);
  }
}

}  // namespace
