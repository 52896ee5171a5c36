// Qwen3.5 beyond the logit goldens of ArchitectureLogits_test: configuration decoding, the
// layer plan and the decode segments, the per-head query split, speculative checkpoints, the
// compiled decode against the plain path (and every case that declines to it), trace
// invalidation after adapters, module replacements and parameter updates, the fused input
// projections, weight sanitizing and the state entries for the drafter.

#include "VantrelLLM/models/Qwen35.h"

#include <gtest/gtest.h>
#include <mlx/compile.h>
#include <mlx/mlx.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "VantrelCommon/cache/ArraysCache.h"
#include "VantrelCommon/cache/KVCachePlan.h"
#include "VantrelCommon/cache/QuantizedKVCache.h"
#include "VantrelCommon/generate/iterators/MTPDrafter.h"
#include "VantrelCommon/kernels/CompiledDecode.h"
#include "VantrelCommon/kernels/FusedQuantizedProjections.h"
#include "VantrelCommon/lora/LoRAContainer.h"
#include "VantrelCommon/lora/LoRALayer.h"
#include "VantrelCommon/lora/ModelAdapter.h"
#include "VantrelLLM/models/Qwen35Text.h"
#include "json/Decoder.h"
#include "json/Encoder.h"
#include "nn/ModuleReplacement.h"
#include "nn/Quantized.h"
#include "support/ConcurrentDecoding.h"
#include "support/TinyDecoders.h"

namespace VantrelLLM {
namespace {

using namespace VantrelCommon;
using llmtest::maxAbsDifference;

// JSON5 is accepted, and keys left out of the text take the decoder's defaults. Many checks below
// rest on those defaults, so a changed default shows up here as a failed expectation.
Qwen35TextConfiguration textConfiguration(const std::string& text) {
  return json::decode<Qwen35TextConfiguration>(text, {.allowJSON5 = true});
}

// The pointer cast gives null for anything but the wrapper and falls through to the reference
// cast, which throws std::bad_cast if the model is not a text model either. The result refers into
// the model and is valid only while the model lives.
Qwen35TextModel& textModel(LanguageModel& model) {
  if (auto* wrapper = dynamic_cast<Qwen35Model*>(&model)) return *wrapper->languageModel;
  return dynamic_cast<Qwen35TextModel&>(model);
}

// Every floating-point parameter cast to float16.
void toFloat16(nn::Module& model) {
  std::vector<std::pair<std::string, mx::array>> cast;
  for (const auto& [key, value] : model.parameters().flattened()) {
    // Integer arrays, such as packed quantized weights, are left out of the update and so keep
    // their type.
    if (mx::issubdtype(value.dtype(), mx::floating))
      cast.emplace_back(key, mx::astype(value, mx::float16));
  }
  model.update(nn::ModuleParameters::unflattened(cast));
}

// The slice keeps its axis with length 1, and the reshape adds the batch axis, giving the [1, 1]
// input of a single decode step.
mx::array token(const mx::array& tokens, int i) {
  return mx::reshape(mx::slice(tokens, {i}, {i + 1}), {1, 1});
}

mx::array prompt(const mx::array& tokens, int n) {
  return mx::expand_dims(mx::slice(tokens, {0}, {n}), 0);
}

// The sequence axis is kept, so the result is [1, 1, vocabulary], the same shape as the logits of
// a one-token step, and the two compare element by element.
mx::array row(const mx::array& logits, int i) {
  return mx::slice(logits, {0, i, 0}, {1, i + 1, logits.shape(2)});
}

TEST(Qwen35ConfigurationTest, RotaryParametersAndDerivedValues) {
  // Both places give a theta, and the nested 10000000 must win over the top-level 5.
  const auto fromParameters = textConfiguration(R"({"rope_theta": 5, "rope_parameters":
      {"rope_type": "default", "rope_theta": 10000000, "partial_rotary_factor": 0.25,
       "mrope_section": [11, 11, 10]}})");
  EXPECT_EQ(fromParameters.ropeTheta, 10000000.0f);
  EXPECT_EQ(fromParameters.partialRotaryFactor, 0.25f);
  ASSERT_TRUE(fromParameters.ropeScaling);
  EXPECT_EQ(*fromParameters.ropeScaling->at("type").stringValue(), "default");
  // The four keys given, plus "type" filled in from "rope_type", make five.
  EXPECT_EQ(fromParameters.ropeScaling->size(), 5u);

  // rope_parameters replaces the top-level rotary keys even where it lacks one.
  const auto withoutTheta =
      textConfiguration(R"({"rope_theta": 5, "rope_parameters": {"type": "default"}})");
  // The result is the default 100000, not the 5 beside rope_parameters: the top-level value is not
  // a fallback for a missing nested one.
  EXPECT_EQ(withoutTheta.ropeTheta, 100000.0f);
  EXPECT_EQ(withoutTheta.partialRotaryFactor, 0.25f);

  const auto topLevel = textConfiguration(R"({"rope_theta": 5, "partial_rotary_factor": 0.5})");
  EXPECT_EQ(topLevel.ropeTheta, 5.0f);
  EXPECT_EQ(topLevel.partialRotaryFactor, 0.5f);
  ASSERT_TRUE(topLevel.ropeScaling);
  EXPECT_EQ(topLevel.ropeScaling->size(), 4u);
  // The default scaling map keeps its own theta of 100000 even though the top-level value is 5.
  // The two are separate values and are not brought into line.
  EXPECT_EQ(topLevel.ropeScaling->at("rope_theta").asFloat(), 100000.0f);
  EXPECT_EQ(topLevel.ropeScaling->at("mrope_section").asInts(),
            (std::vector<std::int64_t>{11, 11, 10}));
  // Encoding writes the settings under rope_scaling even when they could have been read from
  // rope_parameters, and it writes a head_dim of 128 although the input gave none.
  const auto encoded = nlohmann::json::parse(json::encode(topLevel));
  EXPECT_EQ(encoded["rope_scaling"]["type"], "default");
  EXPECT_FALSE(encoded.contains("rope_parameters"));
  EXPECT_EQ(encoded["head_dim"], 128);

  // With no head_dim given, 2048 / 16 = 128.
  const auto heads = textConfiguration(R"({"hidden_size": 2048, "num_attention_heads": 16})");
  EXPECT_EQ(heads.headDimension(), 128);
  const auto rotary = textConfiguration(R"({"head_dim": 256, "partial_rotary_factor": 0.25})");
  // 256 * 0.25 = 64 rotary dimensions. The next case gives 2 * 0.25 = 0.5, which would truncate to
  // 0, so the result is held at no less than 1.
  EXPECT_EQ(rotary.rotaryDimensions(), 64);
  EXPECT_EQ(
      textConfiguration(R"({"head_dim": 2, "partial_rotary_factor": 0.25})").rotaryDimensions(), 1);
}

TEST(Qwen35ConfigurationTest, WrapperReadsTheNestedOrTheFlatSettings) {
  const auto nested = json::decode<Qwen35Configuration>(
      R"({"model_type": "qwen3_5", "hidden_size": 64, "text_config": {"num_hidden_layers": 2}})");
  // Once text_config exists the outer hidden_size of 64 is ignored, so the text settings fall back
  // to the default 4096. The outer model_type is not passed down either.
  EXPECT_EQ(nested.textConfig.hiddenSize, 4096);
  EXPECT_EQ(nested.textConfig.hiddenLayers, 2);
  EXPECT_EQ(nested.textConfig.modelType, "");
  const auto flat =
      json::decode<Qwen35Configuration>(R"({"model_type": "qwen3_5", "hidden_size": 64})");
  // Without text_config the whole outer object is read as the text settings, model_type included.
  EXPECT_EQ(flat.textConfig.hiddenSize, 64);
  EXPECT_EQ(flat.textConfig.modelType, "qwen3_5");
  const auto encoded = nlohmann::json::parse(json::encode(flat));
  // nlohmann::json keeps object keys sorted, so model_type coming first shows that hidden_size,
  // which sorts before it, is not repeated at the top level. Encoding a flat input gives the
  // nested form.
  EXPECT_EQ(encoded.begin().key(), "model_type");
  EXPECT_EQ(encoded["text_config"]["hidden_size"], 64);

  // A flat wrapper builds the text model of the same file under "language_model.".
  const std::string text =
      llmtest::readText(llmtest::tinyFolder("tiny-qwen35-text") / "config.json");
  auto flatText = nlohmann::json::parse(text);
  flatText["model_type"] = "qwen3_5";
  const Qwen35Model wrapper(json::decode<Qwen35Configuration>(flatText.dump()));
  const Qwen35TextModel plain(textConfiguration(text));
  std::vector<std::string> wrapperKeys, plainKeys;
  // The names are compared as ordered lists, so the wrapper must register its parameters in the
  // same order as the text model, differing only in the prefix.
  for (const auto& [key, _] : wrapper.parameters().flattened()) wrapperKeys.push_back(key);
  for (const auto& [key, _] : plain.parameters().flattened())
    plainKeys.push_back("language_model." + key);
  EXPECT_EQ(wrapperKeys, plainKeys);
  EXPECT_EQ(wrapper.kvHeads(), plain.kvHeads());
}

TEST(Qwen35LayoutTest, LayerKindsAndDecodeSegments) {
  // No interval for full attention is given, so the default of every fourth layer applies. The
  // other sizes are kept tiny because only the layout is checked and nothing is run.
  auto config = textConfiguration(R"({"num_hidden_layers": 8, "hidden_size": 32,
      "num_attention_heads": 2, "num_key_value_heads": 1, "linear_num_key_heads": 1,
      "linear_num_value_heads": 2, "linear_key_head_dim": 8, "linear_value_head_dim": 8,
      "vocab_size": 8, "intermediate_size": 8, "decoder_sparse_step": 3})");
  const Qwen35TextModelInner inner(config);
  std::vector<int> attention;
  for (std::size_t i = 0; i < inner.layers.size(); ++i)
    if (!inner.layers[i]->isLinear) attention.push_back(static_cast<int>(i));
  // Counting from zero, the fourth and eighth layers are the attention layers, and faIdx holds the
  // index of the first of them.
  EXPECT_EQ(attention, (std::vector<int>{3, 7}));
  EXPECT_EQ(inner.faIdx, 3);
  // Layer 0 is linear in the plan above, yet the third constructor argument makes it an attention
  // layer: the flag decides the kind, not the index.
  EXPECT_FALSE(Qwen35DecoderLayer(config, 0, true).isLinear);
  // Layer 2 is the third layer, the one a decoder_sparse_step of 3 would pick for experts. With no
  // experts configured it still gets the dense MLP.
  EXPECT_TRUE(dynamic_cast<DecoderMLP*>(inner.layers[2]->mlp.get()));

  // Experts in every layer, whatever decoder_sparse_step says.
  config.numExperts = 2;
  config.numExpertsPerTok = 1;
  config.moeIntermediateSize = 4;
  config.sharedExpertIntermediateSize = 4;
  // Layer 1 is not a multiple of the sparse step, since (1 + 1) % 3 is 2, so experts here show
  // that the step plays no part.
  EXPECT_TRUE(dynamic_cast<Qwen35SparseMoeBlock*>(Qwen35DecoderLayer(config, 1, false).mlp.get()));

  // 48 layers with full attention every fourth: 13 segments.
  config = textConfiguration(R"({"num_hidden_layers": 48, "hidden_size": 8,
      "num_attention_heads": 1, "num_key_value_heads": 1, "linear_num_key_heads": 1,
      "linear_num_value_heads": 1, "linear_key_head_dim": 4, "linear_value_head_dim": 4,
      "vocab_size": 4, "intermediate_size": 4, "head_dim": 4,
      "partial_rotary_factor": 0.5})");
  const Qwen35TextModelInner deep(config);
  // The 48 layers hold 12 attention layers, and each is a cut point shared by two neighbouring
  // segments, so there are 12 + 1 = 13 segments.
  ASSERT_EQ(deep.decodeSegments.size(), 13u);
  using Segment = CompiledDecodeSegment;
  // A segment names the attention layer it finishes, the linear layers it runs whole and the
  // attention layer it begins. The first has nothing to finish and the last nothing to begin,
  // which is what the nullopt ends mean.
  EXPECT_EQ(deep.decodeSegments[0], (Segment{std::nullopt, {0, 1, 2}, 3}));
  EXPECT_EQ(deep.decodeSegments[1], (Segment{3, {4, 5, 6}, 7}));
  EXPECT_EQ(deep.decodeSegments[11], (Segment{43, {44, 45, 46}, 47}));
  EXPECT_EQ(deep.decodeSegments[12], (Segment{47, {}, std::nullopt}));
  // There is one trace slot for each segment, so the two lists must be sized together.
  EXPECT_EQ(deep.compiledSegments.traces.size(), 13u);

  // With an interval of 1 there are no linear layers to run whole. Three attention layers still
  // give 3 + 1 = 4 segments, each with an empty middle list.
  config.hiddenLayers = 3;
  config.fullAttentionInterval = 1;
  const Qwen35TextModelInner attentionOnly(config);
  EXPECT_EQ(
      attentionOnly.decodeSegments,
      (std::vector<Segment>{{std::nullopt, {}, 0}, {0, {}, 1}, {1, {}, 2}, {2, {}, std::nullopt}}));
}

TEST(Qwen35AttentionTest, TheQueryProjectionIsSplitPerHead) {
  // The query projection makes 16 channels here: 2 heads, each with 4 query and 4 gate channels.
  // That equals the hidden size, which is what lets an identity matrix serve as its weight.
  auto config = textConfiguration(R"({"hidden_size": 16, "num_attention_heads": 2,
      "num_key_value_heads": 1, "head_dim": 4, "partial_rotary_factor": 0.5})");
  Qwen35Attention attention(config);
  // q_proj the identity: output channel c is input channel c.
  attention.qProj->update(nn::ModuleParameters::unflattened(
      std::vector<std::pair<std::string, mx::array>>{{"weight", mx::eye(16)}}));
  // With weights of one the norm only rescales each head's query vector and leaves its direction
  // as it was.
  attention.qNorm->update(nn::ModuleParameters::unflattened(
      std::vector<std::pair<std::string, mx::array>>{{"weight", mx::ones({4})}}));
  // Channel c holds the value c + 1. Head 0 owns the values 1 to 8 and head 1 the values 9 to 16,
  // queries first and gate second within each head.
  const auto x = mx::reshape(mx::arange(1.0f, 17.0f), {1, 1, 16});
  const auto p = attention.projections(x);
  // The gate is 5 to 8 and 13 to 16. Cutting the whole output into two halves before splitting the
  // heads would give 9 to 16 instead, and that is the mistake this check catches.
  EXPECT_TRUE(mx::array_equal(mx::reshape(p.gate, {8}), mx::array({5.f, 6, 7, 8, 13, 14, 15, 16}))
                  .item<bool>());
  // The queries of head 1 are channels 8–11 (normed, so compared by direction).
  const auto head1 = mx::reshape(mx::slice(p.queries, {0, 1, 0, 0}, {1, 2, 1, 4}), {4});
  const auto expected = mx::array({9.f, 10, 11, 12});
  // Dividing by the length removes the norm's common factor from both sides, so only the choice
  // and order of channels is compared.
  auto direction = [](const mx::array& v) { return v / mx::sqrt(mx::sum(v * v)); };
  EXPECT_LT(maxAbsDifference(direction(head1), direction(expected)), 1e-5f);
}

// A prompt of S tokens with a checkpoint at c: the same logits, and the checkpoint restores the
// linear caches to the state after the first c tokens; c = 0 and c = S save nothing.
TEST(Qwen35TextModelTest, CheckpointIndexSavesTheStateAfterItsTokens) {
  auto model = llmtest::loadTinyModel("tiny-qwen35-text");
  auto& text = textModel(*model);
  const auto golden = llmtest::tinyGolden("tiny-qwen35-text");
  const auto tokens = prompt(golden.tokens, 6);
  // The two ends and two inner positions of a prompt of 6 tokens cover both outcomes: a saved
  // checkpoint and none.
  for (int c : {0, 2, 5, 6}) {
    SCOPED_TRACE("checkpoint " + std::to_string(c));
    auto cache = model->newCache(std::nullopt);
    // The checkpoint index is an argument of the inner model, so the inner model is called
    // directly. It returns hidden states before the final norm, and the norm and head are applied
    // here to get comparable logits.
    const auto logits = text.head((*text.model->norm)((*text.model)(tokens, cache, false, c)));
    EXPECT_LT(maxAbsDifference(logits, (*model)(tokens, std::nullopt)), 1e-5f);
    auto reference = model->newCache(std::nullopt);
    // For c = 0 the reference caches stay empty. They are not read in that case, because the loop
    // skips a cache that has no checkpoint.
    if (c > 0) (*model)(prompt(golden.tokens, c), reference);
    for (std::size_t i = 0; i < cache.size(); ++i) {
      auto* mamba = dynamic_cast<MambaCache*>(cache[i].get());
      // Attention layers have caches of another kind and take no part in the checkpoint checks.
      if (!mamba) continue;
      ASSERT_EQ(mamba->hasSpeculativeCheckpoint(), c > 0 && c < 6);
      if (!mamba->hasSpeculativeCheckpoint()) continue;
      // The cache holds the state after all 6 tokens at this point, so the restore has to come
      // before its entries are compared with the reference, which saw only c tokens.
      ASSERT_TRUE(mamba->restoreSpeculativeCheckpoint());
      auto& expected = dynamic_cast<MambaCache&>(*reference[i]);
      // Entry 0 is the convolution context and entry 1 the recurrent state. The second is built up
      // over all the tokens, and its tolerance is wider.
      EXPECT_LT(maxAbsDifference(*(*mamba)[0], *expected[0]), 1e-6f) << "layer " << i;
      EXPECT_LT(maxAbsDifference(*(*mamba)[1], *expected[1]), 1e-5f) << "layer " << i;
    }
  }
}

// Decoding token by token after a prefill of 5: the logits of each step and the caches.
struct Decoded {
  // Entry i belongs to token 5 + i, because the logits of the prefill are not kept.
  std::vector<mx::array> logits;
  KVCacheList cache;
};

// The token array must hold more than 5 entries for any step to be recorded. The list is taken by
// value, but its entries are shared pointers, so the caller's cache objects are advanced too.
Decoded decode(LanguageModel& model, const mx::array& tokens, KVCacheList cache,
               const std::function<void(KVCacheList&)>& afterPrefill = {}) {
  model(prompt(tokens, 5), cache);
  // The callback may swap entries of the list for new cache objects, so it runs before the list is
  // copied into the result. After the copy, a swap would not reach the decode steps.
  if (afterPrefill) afterPrefill(cache);
  Decoded out{{}, cache};
  for (int i = 5; i < tokens.shape(0); ++i) {
    out.logits.push_back(model(token(tokens, i), out.cache));
    // MLX builds its graphs lazily. Evaluating here computes every step on its own instead of
    // letting one graph grow over the whole sequence.
    mx::eval(out.logits.back());
  }
  return out;
}

// The same steps with the segments declined (a cache list one longer than the layers) and
// nothing compiled: the plain path.
Decoded decodePlain(LanguageModel& model, const mx::array& tokens) {
  // This switch is global to MLX rather than tied to the model, so it has to be turned on again
  // before any step that is meant to compile.
  mx::disable_compile();
  auto cache = model.newCache(std::nullopt);
  cache.push_back(std::make_shared<MambaCache>());
  auto out = decode(model, tokens, cache);
  mx::enable_compile();
  return out;
}

// A text model of the configuration with random parameters of scale 0.2.
std::shared_ptr<Qwen35TextModel> randomTextModel(const Qwen35TextConfiguration& config) {
  auto model = std::make_shared<Qwen35TextModel>(config);
  model->train(false);
  std::vector<std::pair<std::string, mx::array>> parameters;
  // Each parameter draws from its own key, counted up in the order of the flattened list, so the
  // same configuration gives the same weights on every run.
  std::uint64_t seed = 3500;
  for (const auto& [name, value] : model->parameters().flattened()) {
    parameters.emplace_back(
        name, mx::random::normal(value.shape(), mx::float32, 0.0f, 0.2f, mx::random::key(++seed)));
  }
  model->update(nn::ModuleParameters::unflattened(parameters));
  return model;
}

// The parameter is the name of a tiny model folder and picks both the model and its golden tokens.
// The plain TEST cases with the same suite name do not take it; the instantiated ones are told
// apart by the "Folders/" prefix.
class Qwen35CompiledDecodeTest : public ::testing::TestWithParam<const char*> {};

// A float16 model: the compiled segments give the plain path's logits within float16 rounding,
// and the linear caches keep their fixed shapes.
TEST_P(Qwen35CompiledDecodeTest, SegmentsEqualThePlainPathInFloat16) {
  auto model = llmtest::loadTinyModel(GetParam());
  toFloat16(*model);
  auto& inner = *textModel(*model).model;
  const auto tokens = llmtest::tinyGolden(GetParam()).tokens;
  // The plain run has to come first: once the compiled run has filled the traces, a count of 0
  // could no longer show that this path compiled nothing.
  const auto plain = decodePlain(*model, tokens);
  EXPECT_EQ(inner.compiledSegments.compiledCount(), 0);
  const auto compiled = decode(*model, tokens, model->newCache(std::nullopt));
  // Every segment must have been compiled, not just some of them, so no part of the network fell
  // back to the plain path.
  EXPECT_EQ(inner.compiledSegments.compiledCount(), static_cast<int>(inner.decodeSegments.size()));
  for (std::size_t i = 0; i < plain.logits.size(); ++i) {
    EXPECT_EQ(compiled.logits[i].dtype(), mx::float16);
    // The tolerance grows with the largest logit: at a range of 10 it is 4e-3 * 10 + 1e-2 = 0.05.
    // Neighbouring float16 values differ by up to about 1e-3 of their size, so this allows a few
    // rounding steps.
    const float range = mx::max(mx::abs(mx::astype(plain.logits[i], mx::float32))).item<float>();
    EXPECT_LT(maxAbsDifference(compiled.logits[i], plain.logits[i]), 4e-3f * range + 1e-2f)
        << "step " << i;
  }
  const auto shape = textModel(*model).configuration.linearShape();
  for (const auto& c : compiled.cache) {
    if (auto* mamba = dynamic_cast<MambaCache*>(c.get())) {
      // The convolution state holds the last kernel size minus one inputs whatever the number of
      // tokens seen. A length that grew with the sequence would change the input shapes of the
      // traces from step to step.
      EXPECT_EQ((*mamba)[0]->shape(), (mx::Shape{1, shape.convKernelSize - 1, shape.convDim()}));
      EXPECT_EQ((*mamba)[0]->dtype(), mx::float16);
      EXPECT_EQ((*mamba)[1]->shape(),
                (mx::Shape{1, shape.numVHeads, shape.headVDim, shape.headKDim}));
      // The recurrent state stays float32 even though the model and the convolution state are
      // float16. A cast in either direction would break this check.
      EXPECT_EQ((*mamba)[1]->dtype(), mx::float32);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Folders, Qwen35CompiledDecodeTest,
                         ::testing::Values("tiny-qwen35-text", "tiny-qwen35", "tiny-qwen35-moe"),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in parameter
                           // names, so "tiny-qwen35-moe" becomes "tinyqwen35moe".
                           std::string name = info.param;
                           std::erase(name, '-');
                           return name;
                         });

// Each case the segments cannot serve takes the plain path: no segment is compiled and the
// logits are those of the same steps with nothing compiled.
TEST(Qwen35CompiledDecodeTest, DeclinedCasesTakeThePlainPath) {
  auto model = llmtest::loadTinyModel("tiny-qwen35-text");
  auto& inner = *textModel(*model).model;
  const auto tokens = llmtest::tinyGolden("tiny-qwen35-text").tokens;
  struct Case {
    const char* what;
    // A factory rather than a list, because decoding changes the caches and each case is decoded
    // twice from a fresh start.
    std::function<KVCacheList()> cache;
  };
  const Case cases[] = {
      {"a cache list longer than the layers",
       [&] {
         auto cache = model->newCache(std::nullopt);
         cache.push_back(std::make_shared<MambaCache>());
         return cache;
       }},
      // Layer 3 attends without a cache (its own keys only).
      {"an attention layer without a cache",
       [&] {
         auto cache = model->newCache(std::nullopt);
         // That layer then sees only the current token, so its logits differ from those of a full
         // forward. This is why the cases are compared with a plain run over the same caches.
         cache[3] = nullptr;
         return cache;
       }},
      // The linear layers' padding mask keeps every layer off the compiled routes.
      {"a left-padded batch",
       [&] {
         // Only the caches of the linear layers are replaced, each by one that declares two
         // padding positions for the single batch row. The attention caches stay as they were.
         auto cache = model->newCache(std::nullopt);
         for (auto& c : cache)
           if (dynamic_cast<MambaCache*>(c.get()))
             c = std::make_shared<MambaCache>(std::vector<int>{2});
         return cache;
       }},
      {"a linear layer with an attention cache",
       [&] {
         auto cache = model->newCache(std::nullopt);
         // The cache comes from a second newCache call, so layer 2 gets an attention cache of its
         // own. Taking entry 1 of the same list would make two layers append to one object.
         cache[2] = model->newCache(std::nullopt)[1];
         return cache;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Traces live in the model and outlast a case. Clearing them makes the count of 0 below speak
    // for this case alone.
    invalidateCompiledTraces(*model);
    const auto out = decode(*model, tokens, c.cache());
    EXPECT_EQ(inner.compiledSegments.compiledCount(), 0);
    // The second run uses the same kind of caches with compilation off, so a difference can only
    // come from the route taken.
    mx::disable_compile();
    const auto plain = decode(*model, tokens, c.cache());
    mx::enable_compile();
    for (std::size_t i = 0; i < out.logits.size(); ++i)
      EXPECT_LT(maxAbsDifference(out.logits[i], plain.logits[i]), 1e-5f) << "step " << i;
  }

  // Quantized key/value caches (heads of 32 for the quantization groups).
  auto config =
      textConfiguration(llmtest::readText(llmtest::tinyFolder("tiny-qwen35-text") / "config.json"));
  // Quantization works on groups along the last axis, so the head size must be a multiple of 32.
  // The new size changes the parameter shapes, the stored weights no longer fit, and a random
  // model takes their place.
  config.headDim = 32;
  auto wide = randomTextModel(config);
  invalidateCompiledTraces(*wide);
  // This runs between the prefill and the first decode step, so the prompt is stored unquantized
  // and then converted before any single-token step.
  auto quantize = [](KVCacheList& cache) { maybeQuantizeKVCache(cache, 8, 32, 0, std::nullopt); };
  const auto quantized = decode(*wide, tokens, wide->newCache(std::nullopt), quantize);
  // Confirms that the cache of layer 1 really was swapped. Without this, the comparison could
  // succeed without ever touching a quantized cache.
  EXPECT_TRUE(dynamic_cast<QuantizedKVCache*>(quantized.cache[1].get()));
  EXPECT_EQ(wide->model->compiledSegments.compiledCount(), 0);
  mx::disable_compile();
  const auto plainQuantized = decode(*wide, tokens, wide->newCache(std::nullopt), quantize);
  mx::enable_compile();
  for (std::size_t i = 0; i < quantized.logits.size(); ++i)
    EXPECT_LT(maxAbsDifference(quantized.logits[i], plainQuantized.logits[i]), 1e-5f);

  // The first token after newCache, before any prompt: empty linear states.
  const auto full = (*model)(mx::expand_dims(tokens, 0), std::nullopt);
  auto fresh = model->newCache(std::nullopt);
  // Nothing has been stored for the linear layers yet, so a segment has no state arrays to take as
  // inputs and the step goes the plain way.
  const auto first = (*model)(token(tokens, 0), fresh);
  EXPECT_EQ(inner.compiledSegments.compiledCount(), 0);
  // Attention and the linear layers look only backwards, so position 0 of the full forward depends
  // on token 0 alone and must equal this first step.
  EXPECT_LT(maxAbsDifference(first, row(full, 0)), 1e-4f);

  EXPECT_EQ(inner.compiledSegments.compiledCount(), 0);
}

// After a compiled step, a replaced module, an adapter switched off or on, and updated
// parameters are all seen by the next compiled step.
TEST(Qwen35CompiledDecodeTest, ChangesAfterACompiledStepAreSeen) {
  auto model = llmtest::loadTinyModel("tiny-qwen35-text");
  auto& text = textModel(*model);
  const auto tokens = llmtest::tinyGolden("tiny-qwen35-text").tokens;
  // The full forward without caches is the reference, since row 5 + i depends on the same tokens
  // as step i. The steps must also have compiled something; otherwise a stale trace could not be
  // noticed.
  auto expectStepsFollowFullForward = [&](const char* what) {
    SCOPED_TRACE(what);
    const auto full = (*model)(mx::expand_dims(tokens, 0), std::nullopt);
    const auto out = decode(*model, tokens, model->newCache(std::nullopt));
    EXPECT_GT(text.model->compiledSegments.compiledCount(), 0);
    for (std::size_t i = 0; i < out.logits.size(); ++i)
      EXPECT_LT(maxAbsDifference(out.logits[i], row(full, 5 + static_cast<int>(i))), 1e-4f)
          << "step " << i;
    // Returned so that each change can be compared with the state before it, which proves that the
    // change was large enough to show.
    return full;
  };
  const auto before = expectStepsFollowFullForward("loaded");

  // A module replaced below a layer, bypassing every owner of traces.
  auto& mlp = dynamic_cast<DecoderMLP&>(*text.model->layers[0]->mlp);
  // Tripling the weight moves the logits well beyond the step tolerance, so a trace still holding
  // the old module cannot pass.
  auto down = std::make_shared<nn::Linear>(mx::multiply(mlp.down->weight, mx::array(3.0f)));
  nn::replaceModules(mlp, {{"down_proj", down}});
  const auto replaced = expectStepsFollowFullForward("module replaced");
  // The change must exceed 1e-2, a hundred times the 1e-4 allowed between a step and its
  // reference. The same pairing of bounds makes the later checks meaningful.
  EXPECT_GT(maxAbsDifference(replaced, before), 1e-2f);

  // An adapter on a linear layer's projection, then switched off.
  auto& net = *text.model->layers[2]->linearAttn;
  // A new LoRA layer has a zero lora_b and so changes nothing. The random lora_b set below, of
  // rank 4 by output size, gives it an effect.
  auto adapted = LoRALinear::from(*net.inProjZ, 4, 2.0f, 0.0f);
  auto& lora = dynamic_cast<LoRALinear&>(*adapted);
  lora.update(nn::ModuleParameters::unflattened(std::vector<std::pair<std::string, mx::array>>{
      {"lora_b", mx::random::normal({4, net.shape.valueDim()}, mx::float32, 0.0f, 0.5f,
                                    mx::random::key(7))}}));
  nn::replaceModules(net, {{"in_proj_z", adapted}});
  const auto withAdapter = expectStepsFollowFullForward("adapter on");
  EXPECT_GT(maxAbsDifference(withAdapter, replaced), 1e-3f);
  // Switching off changes neither modules nor parameters, only a flag read during the forward, so
  // traces made with the adapter on have to be dropped for this as well.
  setLoRAEnabled(*model, false);
  const auto switchedOff = expectStepsFollowFullForward("adapter off");
  // With the adapter off, the result must return to that of the replaced module, not to the first
  // one: the tripled weight is still in place.
  EXPECT_LT(maxAbsDifference(switchedOff, replaced), 1e-5f);
  // Turned on again so that the next comparison, against withAdapter, measures only the changed
  // norm weight.
  setLoRAEnabled(*model, true);

  // Parameters updated through the model.
  model->update(nn::ModuleParameters::unflattened(std::vector<std::pair<std::string, mx::array>>{
      {"model.norm.weight", mx::multiply(text.model->norm->weight, mx::array(0.5f))}}));
  const auto updated = expectStepsFollowFullForward("parameters updated");
  EXPECT_GT(maxAbsDifference(updated, withAdapter), 1e-2f);
}

// Another thread loads an adapter, or unloads it, in the moment a compiled step's first trace
// has given up the forward's shared hold and does not hold the modules alone yet: the step
// computes with the modules as they became, as when the change comes before the step.
TEST(Qwen35CompiledDecodeTest, AnAdapterChangedWhileAStepWaitsToTraceIsTheOneItUses) {
  auto model = llmtest::loadTinyModel("tiny-qwen35-text");
  const auto tokens = llmtest::tinyGolden("tiny-qwen35-text").tokens;
  // The target names cover attention layers, linear layers and the MLPs, so the change touches
  // layers of both kinds.
  const LoRAConfiguration configuration(
      64, LoRAConfiguration::FineTuneType::lora,
      LoRAConfiguration::LoRAParameters(
          4, 2.0f, 0.0f,
          std::vector<std::string>{"self_attn.q_proj", "self_attn.v_proj", "linear_attn.in_proj_z",
                                   "linear_attn.out_proj", "mlp.down_proj"}));
  // A second copy of the model supplies the adapter's parameter names and shapes, so the model
  // under test has no adapter until load is called.
  auto scratch = llmtest::loadTinyModel("tiny-qwen35-text");
  std::vector<std::pair<std::string, mx::array>> arrays;
  std::uint64_t seed = 650;
  // Every adapter array is filled with random values, since an untouched adapter would leave the
  // logits as they were and both orders of events would agree trivially.
  for (const auto& [name, a] : LoRAContainer::from(*scratch, configuration).parameters.flattened())
    arrays.emplace_back(
        name, mx::random::normal(a.shape(), mx::float32, 0.0f, 0.3f, mx::random::key(++seed)));
  const LoRAContainer adapter(configuration, nn::ModuleParameters::unflattened(arrays));
  const auto load = [&] { loadAdapter(*model, adapter); };
  const auto unload = [&] { unloadAdapter(*model, adapter); };

  // The steps after the prompt, the change made before step 7 or in its first trace's wait.
  const auto decodeChanging = [&](const std::function<void()>& change, bool inTheWait) {
    // Every run starts with its own caches and a prefill of 5, so runs differ only in the adapter
    // state they begin with and in the moment of the change.
    auto cache = model->newCache(std::nullopt);
    (*model)(prompt(tokens, 5), cache);
    std::vector<mx::array> logits;
    for (int i = 5; i < tokens.shape(0); ++i) {
      int waits = 0;
      if (i == 7) {
        // Steps 5 and 6 have already filled the traces. Dropping them in both variants forces step
        // 7 to trace again, and only a step that traces reaches the wait where the hook is called.
        invalidateCompiledTraces(*model);
        if (inTheWait) {
          VantrelCommon::detail::setReadingGivenUpHookForTesting([&] {
            // The change runs on another thread and is joined inside the hook, so it is complete
            // before the step goes on to trace. Later waits in the same step skip it, as loading
            // twice would alter the setup.
            if (waits++ == 0) std::thread(change).join();
          });
        } else {
          change();
        }
      }
      logits.push_back((*model)(token(tokens, i), cache));
      mx::eval(logits.back());
      // The hook refers to the local waits counter of this iteration, so it is removed before the
      // counter goes out of scope.
      VantrelCommon::detail::setReadingGivenUpHookForTesting(nullptr);
      // If no trace was made, the hook never ran and the change never happened, so this guards
      // against a run that did not reach the moment in question.
      if (i == 7 && inTheWait) {
        EXPECT_GT(waits, 0) << "step 7 traced nothing";
      }
    }
    EXPECT_GT(textModel(*model).model->compiledSegments.compiledCount(), 0);
    return logits;
  };
  const auto expectSame = [](const std::vector<mx::array>& a, const std::vector<mx::array>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
      EXPECT_LT(maxAbsDifference(a[i], b[i]), 1e-5f) << "step " << 5 + i;
  };

  const auto loadedBefore = decodeChanging(load, false);
  // The runs share one model, and each starts from the adapter state the previous one left. The
  // first leaves the adapter loaded, so it is taken off here; the second leaves it loaded again,
  // which is what the unloading run needs.
  unload();
  const auto loadedInTheWait = decodeChanging(load, true);
  expectSame(loadedInTheWait, loadedBefore);
  const auto unloadedInTheWait = decodeChanging(unload, true);
  load();
  const auto unloadedBefore = decodeChanging(unload, false);
  // Index 2 of the logits is step 7, the first step after the change. The check after this one
  // looks there to show that the adapter has a visible effect.
  expectSame(unloadedInTheWait, unloadedBefore);
  // The adapter changes the steps.
  EXPECT_GT(maxAbsDifference(loadedBefore[2], unloadedBefore[2]), 1e-3f);
}

// The tiny text model with its linear layers quantized (groups of 32, 8 bits).
std::shared_ptr<LanguageModel> quantizedTextModel() {
  auto model = llmtest::loadTinyModel("tiny-qwen35-text");
  nn::quantize(*model, 32, 8);
  return model;
}

// The pointers are owned by the layers and are valid while those modules stay in the model.
// Attention layers are skipped, so index 1 means the second linear layer, not layer 1.
std::vector<Qwen35GatedDeltaNet*> deltaNets(LanguageModel& model) {
  std::vector<Qwen35GatedDeltaNet*> nets;
  for (const auto& layer : textModel(model).model->layers)
    if (layer->linearAttn) nets.push_back(layer->linearAttn.get());
  return nets;
}

TEST(Qwen35FusedProjectionTest, QuantizedProjectionsFuseAndGiveTheSameLogits) {
  auto model = quantizedTextModel();
  const auto tokens = mx::expand_dims(llmtest::tinyGolden("tiny-qwen35-text").tokens, 0);
  // Taken before prepare, while the projections still run one by one. The same model is used fused
  // afterwards, so this result serves as the reference.
  const auto separate = (*model)(tokens, std::nullopt);
  model->prepare();
  for (auto* net : deltaNets(*model)) {
    // The expectation follows the environment switch instead of a fixed true, so the case holds
    // with fusing on or off.
    EXPECT_EQ(net->fusedInputProjectionEnabled, qwen35FourGDNEnabled());
    EXPECT_EQ(net->fusedInputProjection.isPrepared(), qwen35FourGDNEnabled());
  }
  EXPECT_LT(maxAbsDifference((*model)(tokens, std::nullopt), separate), 1e-5f);
  // Decoding through the segments with the fused product follows the full forward.
  const auto out = decode(*model, mx::squeeze(tokens, 0), model->newCache(std::nullopt));
  for (std::size_t i = 0; i < out.logits.size(); ++i)
    EXPECT_LT(maxAbsDifference(out.logits[i], row(separate, 5 + static_cast<int>(i))), 1e-4f);

  // Switched off, preparing fuses nothing.
  auto off = quantizedTextModel();
  // The flag must be cleared before prepare, which is where it is consulted.
  for (auto* net : deltaNets(*off)) net->fusedInputProjectionEnabled = false;
  off->prepare();
  for (auto* net : deltaNets(*off)) EXPECT_FALSE(net->fusedInputProjection.isPrepared());
  EXPECT_LT(maxAbsDifference((*off)(tokens, std::nullopt), separate), 1e-5f);

  // Unquantized projections never fuse.
  auto plain = llmtest::loadTinyModel("tiny-qwen35-text");
  plain->prepare();
  for (auto* net : deltaNets(*plain)) {
    EXPECT_FALSE(net->fusedInputProjection.isPrepared());
    // Apart from not being prepared, the cache must not report the ready state either.
    EXPECT_NE(net->fusedInputProjection.state(), FusedQuantizedLinearProjectionCache::State::ready);
  }
}

// Updating in_proj_z of a prepared layer drops the fused product: the next forward uses the
// separate projections with the new weights.
TEST(Qwen35FusedProjectionTest, AnUpdatedProjectionDropsTheFusedProduct) {
  // With fusing switched off there is no fused product that an update could drop.
  if (!qwen35FourGDNEnabled()) GTEST_SKIP() << "MLX_QWEN_FOUR_GDN switches fusing off";
  auto fused = quantizedTextModel();
  auto separate = quantizedTextModel();
  fused->prepare();
  auto* net = deltaNets(*fused)[0];
  ASSERT_TRUE(net->fusedInputProjection.isPrepared());
  const auto z = std::dynamic_pointer_cast<nn::QuantizedLinear>(deltaNets(*separate)[0]->inProjZ);
  ASSERT_TRUE(z);
  // The weights of another layer's in_proj_z, of the same shape.
  const auto other =
      std::dynamic_pointer_cast<nn::QuantizedLinear>(deltaNets(*separate)[1]->inProjZ);
  // The weight, scales and biases of a quantized layer belong together: codes read with the scales
  // of another layer give different values. Dereferencing the optional biases relies on affine
  // quantization, which always has them.
  const std::vector<std::pair<std::string, mx::array>> update{{"in_proj_z.weight", other->weight},
                                                              {"in_proj_z.scales", other->scales},
                                                              {"in_proj_z.biases", *other->biases}};
  const auto golden = llmtest::tinyGolden("tiny-qwen35-text").tokens;
  const auto tokens = mx::expand_dims(golden, 0);
  // Decode steps compile the segments over the fused product first.
  decode(*fused, golden, fused->newCache(std::nullopt));
  // The update goes to the net itself, below the model. It has to drop the fused product and also
  // reach the segments that the decode above compiled over it, or the steps below would still use
  // the old weights.
  net->update(nn::ModuleParameters::unflattened(update));
  EXPECT_FALSE(net->fusedInputProjection.isPrepared());
  deltaNets(*separate)[0]->update(nn::ModuleParameters::unflattened(update));
  // Compares a whole forward and the cached steps with a twin that is never prepared. It is used
  // twice: while the projections run separately and again after they are fused anew.
  auto expectSameSteps = [&] {
    EXPECT_LT(maxAbsDifference((*fused)(tokens, std::nullopt), (*separate)(tokens, std::nullopt)),
              1e-5f);
    const auto a = decode(*fused, golden, fused->newCache(std::nullopt));
    const auto b = decode(*separate, golden, separate->newCache(std::nullopt));
    for (std::size_t i = 0; i < a.logits.size(); ++i)
      EXPECT_LT(maxAbsDifference(a.logits[i], b.logits[i]), 1e-5f) << "step " << i;
  };
  expectSameSteps();
  // Preparing again fuses the new weights.
  fused->prepare();
  EXPECT_TRUE(net->fusedInputProjection.isPrepared());
  expectSameSteps();
}

// MLX_QWEN_FOUR_GDN is read once per process: each value runs in a process of its own.
TEST(Qwen35FusedProjectionTest, TheEnvironmentSwitchIsReadByTheLayers) {
  // In this style the death test child runs the test binary again from the start. A plain fork
  // would inherit the switch as earlier tests in this process had already read it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto config = llmtest::readText(llmtest::tinyFolder("tiny-qwen35-text") / "config.json");
  auto enabledWith = [&config](const char* value) {
    // Set before the net is built, because the first read settles the value for the process. The
    // last argument overwrites a value that came from outside.
    setenv("MLX_QWEN_FOUR_GDN", value, 1);
    const Qwen35GatedDeltaNet net(textConfiguration(config));
    // The result leaves the child process as its exit code: 0 means fusing is off and 1 means it
    // is on.
    std::exit(net.fusedInputProjectionEnabled ? 1 : 0);
  };
  // Letter case and surrounding white space are ignored, so this counts as off. The next value,
  // "no", is not a recognised word for it and leaves fusing on.
  EXPECT_EXIT(enabledWith(" OFF \n"), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(enabledWith("no"), ::testing::ExitedWithCode(1), "");
}

// All arrays are zero, so a norm weight that gets shifted reads exactly 1 and one left alone reads
// 0.
Weights arrays(std::initializer_list<std::pair<const char*, mx::Shape>> entries) {
  Weights out;
  for (const auto& [key, shape] : entries) out.insert_or_assign(key, mx::zeros(shape));
  return out;
}

TEST(Qwen35SanitizeTest, PublishedCheckpointsShiftNormsAndMoveConvolutions) {
  const auto config =
      textConfiguration(llmtest::readText(llmtest::tinyFolder("tiny-qwen35-text") / "config.json"));
  Qwen35TextModel model(config);
  // The convolution is stored as [channels, 1, kernel], here 160 by 1 by 4. Layer 0 is a linear
  // layer and layer 1 an attention layer, so both kinds of norm names appear.
  const auto published = arrays({{"model.layers.0.linear_attn.conv1d.weight", {160, 1, 4}},
                                 {"model.layers.0.input_layernorm.weight", {32}},
                                 {"model.layers.0.post_attention_layernorm.weight", {32}},
                                 {"model.layers.1.self_attn.q_norm.weight", {16}},
                                 {"model.layers.1.self_attn.k_norm.weight", {16}},
                                 {"model.norm.weight", {32}},
                                 {"model.layers.0.linear_attn.norm.weight", {16}},
                                 {"model.layers.0.input_layernorm.bias", {32}},
                                 {"mtp.fc.weight", {32, 64}},
                                 {"mtp.layers.0.input_layernorm.weight", {32}},
                                 {"lm_head.weight", {64, 32}}});
  auto out = model.sanitize(published);
  EXPECT_FALSE(out.contains("mtp.fc.weight"));
  EXPECT_FALSE(out.contains("mtp.layers.0.input_layernorm.weight"));
  EXPECT_TRUE(out.contains("lm_head.weight"));
  // The last two axes are swapped into the [channels, kernel, 1] layout that MLX convolutions
  // expect.
  EXPECT_EQ(out.at("model.layers.0.linear_attn.conv1d.weight").shape(), (mx::Shape{160, 4, 1}));
  for (const char* shifted :
       {"model.layers.0.input_layernorm.weight", "model.layers.0.post_attention_layernorm.weight",
        "model.layers.1.self_attn.q_norm.weight", "model.layers.1.self_attn.k_norm.weight",
        "model.norm.weight"}) {
    EXPECT_EQ(mx::min(out.at(shifted)).item<float>(), 1.0f) << shifted;
  }
  // The norm inside the linear attention and a layer norm's bias look much like the shifted names,
  // but neither may be changed.
  for (const char* kept :
       {"model.layers.0.linear_attn.norm.weight", "model.layers.0.input_layernorm.bias"}) {
    EXPECT_EQ(mx::max(mx::abs(out.at(kept))).item<float>(), 0.0f) << kept;
  }

  // A converted checkpoint (every convolution [C, K, 1]) loads as stored; a second pass changes
  // nothing.
  auto again = model.sanitize(out);
  // A second shift would make this 2.
  EXPECT_EQ(mx::max(again.at("model.norm.weight")).item<float>(), 1.0f);
  EXPECT_EQ(again.at("model.layers.0.linear_attn.conv1d.weight").shape(), (mx::Shape{160, 4, 1}));

  auto tiedConfig = config;
  tiedConfig.tieWordEmbeddings = true;
  Qwen35TextModel tied(tiedConfig);
  // A tied model uses its embedding as the output head and has no lm_head parameter, so a stored
  // head must be dropped to keep the keys in line with the module.
  EXPECT_FALSE(tied.sanitize(published).contains("lm_head.weight"));
  EXPECT_FALSE(tied.parameters().contains("lm_head"));
}

TEST(Qwen35SanitizeTest, WrapperKeysMapOntoTheLanguageModel) {
  // Each input stands for one rule: two prefixes swapped, a bare head moved under the language
  // model, a key already in place, two vision names dropped, and a drafter key that is kept here
  // and only moved.
  const auto mapped =
      qwen35LanguageModelKeys(arrays({{"model.language_model.embed_tokens.weight", {2}},
                                      {"lm_head.weight", {2}},
                                      {"language_model.model.norm.weight", {2}},
                                      {"model.visual.patch_embed.proj.weight", {2}},
                                      {"vision_tower.blocks.0.attn.qkv.weight", {2}},
                                      {"mtp.fc.weight", {2}}}));
  std::set<std::string> keys;
  for (const auto& [key, _] : mapped) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{
                      "language_model.model.embed_tokens.weight", "language_model.lm_head.weight",
                      "language_model.model.norm.weight", "language_model.mtp.fc.weight"}));

  // Two tensors for one path: neither is kept silently.
  try {
    qwen35LanguageModelKeys(arrays(
        {{"model.language_model.norm.weight", {2}}, {"language_model.model.norm.weight", {2}}}));
    FAIL() << "two keys for one path were accepted";
  } catch (const nn::UpdateError& error) {
    EXPECT_EQ(error.path, "language_model.model.norm.weight");
    // The whole message is compared, so the order in which the two source keys are named is part
    // of what is checked.
    EXPECT_STREQ(error.what(),
                 "Checkpoint keys language_model.model.norm.weight and "
                 "model.language_model.norm.weight both map to language_model.model.norm.weight");
  }
  EXPECT_THROW(qwen35LanguageModelKeys(
                   arrays({{"lm_head.weight", {2}}, {"language_model.lm_head.weight", {2}}})),
               nn::UpdateError);
}

TEST(Qwen35SanitizeTest, FusedExpertsAreSplit) {
  auto model = llmtest::loadTinyModel("tiny-qwen35-moe");
  auto& moe = dynamic_cast<Qwen35MoEModel&>(*model);
  Weights weights;
  // The values 0 to 8191 are all different, so the slices below can prove which rows went where.
  const auto gateUp = mx::reshape(mx::arange(8 * 32 * 32, mx::float32), {8, 32, 32});
  weights.insert_or_assign("model.language_model.layers.0.mlp.experts.gate_up_proj", gateUp);
  weights.insert_or_assign("model.language_model.layers.0.mlp.experts.down_proj",
                           mx::zeros({8, 32, 16}));
  // Layer 1 has only a down projection: it keeps its key.
  weights.insert_or_assign("model.language_model.layers.1.mlp.experts.down_proj",
                           mx::zeros({8, 32, 16}));
  auto out = moe.sanitize(weights);
  const std::string p = "language_model.model.layers.0.mlp.switch_mlp.";
  // The fused tensor is cut in half along axis 1: of its 32 rows, 0 to 15 become the gate
  // projection and 16 to 31 the up projection, for each of the 8 experts.
  EXPECT_TRUE(
      mx::array_equal(out.at(p + "gate_proj.weight"), mx::slice(gateUp, {0, 0, 0}, {8, 16, 32}))
          .item<bool>());
  EXPECT_TRUE(
      mx::array_equal(out.at(p + "up_proj.weight"), mx::slice(gateUp, {0, 16, 0}, {8, 32, 32}))
          .item<bool>());
  // The down projection is only renamed; its shape stays as stored.
  EXPECT_EQ(out.at(p + "down_proj.weight").shape(), (mx::Shape{8, 32, 16}));
  EXPECT_FALSE(out.contains("language_model.model.layers.0.mlp.experts.gate_up_proj"));
  EXPECT_TRUE(out.contains("language_model.model.layers.1.mlp.experts.down_proj"));
  EXPECT_FALSE(out.contains("language_model.model.layers.1.mlp.switch_mlp.down_proj.weight"));

  // A split that lands on a stacked tensor the checkpoint already has is refused.
  weights.insert_or_assign("model.language_model.layers.0.mlp.switch_mlp.up_proj.weight",
                           mx::zeros({8, 16, 32}));
  // The weights still contain the fused tensor for layer 0, so splitting it yields an up
  // projection for a path that is now taken.
  EXPECT_THROW(moe.sanitize(weights), nn::UpdateError);

  // The variant answers like the plain wrapper of the same configuration.
  const auto config = json::decode<Qwen35Configuration>(
      llmtest::readText(llmtest::tinyFolder("tiny-qwen35-moe") / "config.json"));
  // Built separately and given the loaded model's parameters, so a difference in the logits could
  // only come from the model class.
  Qwen35Model wrapper(config);
  wrapper.update(model->parameters());
  wrapper.train(false);
  const auto tokens = mx::expand_dims(llmtest::tinyGolden("tiny-qwen35-moe").tokens, 0);
  EXPECT_LT(maxAbsDifference(wrapper(tokens, std::nullopt), (*model)(tokens, std::nullopt)), 1e-6f);
  EXPECT_EQ(wrapper.toolCallFormat(), ToolCallFormat::qwen35);
  EXPECT_EQ(speculativeRewindLimit(*model), 1);
}

TEST(Qwen35TextModelTest, DrafterStateEntries) {
  auto model = llmtest::loadTinyModel("tiny-qwen35");
  const auto tokens = mx::expand_dims(llmtest::tinyGolden("tiny-qwen35").tokens, 0);
  const LMInput::Text input(tokens);
  const auto logits = (*model)(tokens, std::nullopt);

  LMOutput::State quiet;
  // A checkpoint index alone does not ask for state. Only the emit flag set further down does, so
  // here the output carries none.
  quiet.set(mtpCacheCheckpointIndexKey, std::int64_t{3});
  EXPECT_FALSE((*model)(input, std::nullopt, quiet).state);

  LMOutput::State ask;
  ask.set(mtpEmitFlagKey, true);
  const auto uncached = (*model)(input, std::nullopt, ask);
  ASSERT_TRUE(uncached.state);
  EXPECT_LT(maxAbsDifference(uncached.logits, logits), 1e-5f);
  // One batch row, 13 tokens and a hidden size of 32: hidden states are returned for every
  // position, not just the last.
  EXPECT_EQ(uncached.state->get(mtpLastHiddenStatesKey)->shape(), (mx::Shape{1, 13, 32}));
  // Without a cache there are no keys and values to share. The states entry is then present but
  // empty, while the offsets entry is absent, so a reader has to handle the two differently.
  EXPECT_TRUE(uncached.state->get(mtpSharedKVStatesKey)->empty());
  EXPECT_FALSE(uncached.state->get(mtpSharedKVOffsetsKey));
  // The source index is reported even without a cache, since it depends on the layer layout alone.
  EXPECT_EQ(uncached.state->get(mtpSharedKVSourceIndicesKey),
            (MTPSharedKVIntegers{{"full_attention", 1}}));
  EXPECT_TRUE(uncached.state->get(mtpEmitFlagKey).value_or(false));

  auto cache = model->newCache(std::nullopt);
  // Index 4 lies strictly inside the 13 tokens, which is what makes the linear layers save a
  // checkpoint.
  ask.set(mtpCacheCheckpointIndexKey, std::int64_t{4});
  const auto cached = (*model)(input, cache, ask);
  EXPECT_LT(maxAbsDifference(cached.logits, logits), 1e-5f);
  const auto shared = cached.state->get(mtpSharedKVStatesKey);
  ASSERT_EQ(shared->size(), 1u);
  // Axis 2 of the shared keys is the sequence axis. It must cover just the 13 tokens in use,
  // matching the offset checked next.
  EXPECT_EQ(shared->at("full_attention").first.shape(2), 13);
  EXPECT_EQ(cached.state->get(mtpSharedKVOffsetsKey),
            (MTPSharedKVIntegers{{"full_attention", 13}}));
  EXPECT_TRUE(dynamic_cast<MambaCache&>(*cache[0]).hasSpeculativeCheckpoint());
}

// Threads decoding through one float16 expert model at once, by the segments or layer by layer
// (the layers' traces and their expert blocks'), each tracing anew while the others read the
// same modules, get the logits of one thread decoding alone.
TEST(Qwen35CompiledDecodeTest, ThreadsDecodingAtOnceGetTheLogitsOfOneAlone) {
  auto model = llmtest::loadTinyModel("tiny-qwen35-moe");
  toFloat16(*model);
  const auto tokens = llmtest::tinyGolden("tiny-qwen35-moe").tokens;
  for (const bool segments : {true, false}) {
    SCOPED_TRACE(segments ? "segments" : "layer by layer");
    const auto run = [&] {
      // Each call makes its own caches, since decoding changes them. Only the model is shared
      // between the threads.
      auto cache = model->newCache(std::nullopt);
      // One cache more than layers: the segments decline and each layer runs its own traces.
      if (!segments) cache.push_back(std::make_shared<MambaCache>());
      return decode(*model, tokens, cache).logits;
    };
    // The reference comes from run() finishing alone before the threads start, and the tolerance
    // of 0 demands equal values, not merely close ones.
    llmtest::expectAloneOnEveryThread(run, run(), 0.0f);
  }
}

// Every layer full attention: the segments hold attention halves only and still serve
// decoding.
TEST(Qwen35CompiledDecodeTest, AllAttentionLayersStillUseSegments) {
  auto config =
      textConfiguration(llmtest::readText(llmtest::tinyFolder("tiny-qwen35-text") / "config.json"));
  // The stored weights belong to a layout with linear layers and would not fit, so a random model
  // is used.
  config.fullAttentionInterval = 1;
  auto model = randomTextModel(config);
  for (const auto& c : model->newCache(std::nullopt))
    EXPECT_FALSE(dynamic_cast<MambaCache*>(c.get()));
  EXPECT_EQ(model->model->faIdx, 0);
  const auto tokens = llmtest::tinyGolden("tiny-qwen35-text").tokens;
  const auto full = (*model)(mx::expand_dims(tokens, 0), std::nullopt);
  const auto out = decode(*model, tokens, model->newCache(std::nullopt));
  // The configuration has 4 layers, all of them cut points, which gives 4 + 1 = 5 segments, every
  // one compiled.
  EXPECT_EQ(model->model->compiledSegments.compiledCount(), 5);
  for (std::size_t i = 0; i < out.logits.size(); ++i)
    EXPECT_LT(maxAbsDifference(out.logits[i], row(full, 5 + static_cast<int>(i))), 1e-4f);
}

}  // namespace
}  // namespace VantrelLLM
