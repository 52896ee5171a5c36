// NemotronLabsDiffusion: its configuration record, the bidirectional passes against the numpy
// goldens of tiny-nemotron-labs-diffusion (make_tiny_nemotron_labs_diffusion.py; the causal pass
// is a row of the architecture logit test), the query scale, the adapter switch, and the three
// decoding loops: greedy results, nfe counts, block-diffusion edge cases, speculation against
// autoregressive decoding, the adapter switch on every exit and the refused arguments.
//
// Rigged models make the edge cases certain: a zero output head predicts token 0 everywhere
// with equal confidence, so with mask token 0 every prediction is the mask token, and with
// another mask token the positions fill in offset order.

#include "VantrelLLM/models/NemotronLabsDiffusion.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/lora/LoRALayer.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "json/Decoder.h"
#include "json/Encoder.h"
#include "nn/ModuleReplacement.h"
#include "nn/RoPE.h"
#include "support/RandomParameters.h"
#include "support/TinyDecoders.h"

using namespace VantrelLLM;
using namespace llmtest;

namespace {

using Model = NemotronLabsDiffusionModel;
using Ids = std::vector<std::int64_t>;

constexpr const char* kFolder = "tiny-nemotron-labs-diffusion";

std::string smallConfig(const std::string& extra = "") {
  return R"({"hidden_size": 16, "num_hidden_layers": 1, "intermediate_size": 24,
             "num_attention_heads": 4, "num_key_value_heads": 2, "rms_norm_eps": 1e-5,
             "vocab_size": 12)" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

std::shared_ptr<Model> create(const std::string& text) {
  auto model = std::dynamic_pointer_cast<Model>(
      LLMTypeRegistry::shared().createModel(text, "nemotron_labs_diffusion"));
  if (!model) throw std::logic_error("not a NemotronLabsDiffusionModel");
  return model;
}

std::shared_ptr<Model> tiny() {
  return std::dynamic_pointer_cast<Model>(loadTinyModel(kFolder));
}

Ids promptOf(const mx::array& tokens, int length) {
  Ids ids;
  for (int i = 0; i < length; ++i) {
    ids.push_back(mx::slice(tokens, {i}, {i + 1}).item<std::int32_t>());
  }
  return ids;
}

Ids goldenPrompt(int length = 5) {
  return promptOf(tinyGolden(kFolder).tokens, length);
}

void setParameter(nn::Module& module, const std::string& key, const mx::array& value) {
  module.update(nn::ModuleParameters::unflattened({{key, value}}));
}

// Token 0 everywhere, every logit 0.
void zeroHead(Model& model) {
  setParameter(model, "diffusion_head.weight", mx::zeros(model.diffusionHead->weight.shape()));
}

// Greedy tokens by the full causal forward of the whole sequence at every step, without caches.
Ids referenceGreedy(Model& model, Ids x, int count) {
  for (int i = 0; i < count; ++i) {
    std::vector<std::int32_t> row(x.begin(), x.end());
    auto logits = model(mx::array(row.data(), {1, static_cast<int>(row.size())}), std::nullopt);
    const int L = logits.shape(1);
    auto last = mx::slice(logits, {0, L - 1, 0}, {1, L, logits.shape(2)});
    x.push_back(mx::argmax(mx::reshape(last, {-1})).item<std::uint32_t>());
  }
  return x;
}

// A LoRA layer with a non-zero update in place of the linear layer at path.
std::shared_ptr<nn::Linear> adapt(Model& model, const std::string& path, std::uint64_t seed) {
  std::shared_ptr<nn::Linear> base;
  for (const auto& [p, module] : model.namedModules()) {
    if (p == path) base = std::dynamic_pointer_cast<nn::Linear>(module);
  }
  if (!base) throw std::logic_error("no linear layer at " + path);
  auto lora = LoRALinear::from(*base, 2, 1.0f, 0.0f);
  mx::random::seed(seed);
  setParameter(*lora, "lora_b", mx::random::normal({2, base->weight.shape(0)}));
  nn::replaceModules(model, {{path, lora}});
  return lora;
}

bool enabled(const std::shared_ptr<nn::Linear>& layer) {
  return dynamic_cast<LoRALayer&>(*layer).loraEnabled();
}

int masksIn(const Ids& tokens, std::size_t begin, std::int64_t mask) {
  int n = 0;
  for (std::size_t i = begin; i < tokens.size(); ++i) n += tokens[i] == mask;
  return n;
}

TEST(NemotronLabsDiffusionTest, ConfigurationResolvesTheRotaryBase) {
  struct Case {
    const char* name;
    std::string extra;
    float ropeTheta;
    float ropeBase;
  };
  const Case cases[] = {
      {"neither", "", 1000000, 1000000},
      {"rope_parameters only", R"("rope_parameters": {"rope_theta": 5000})", 5000, 5000},
      {"both", R"("rope_theta": 20000, "rope_parameters": {"rope_theta": 5000})", 20000, 5000},
      {"top level only", R"("rope_theta": 20000, "rope_parameters": {"rope_type": "default"})",
       20000, 20000},
      {"a text in rope_parameters", R"("rope_parameters": {"rope_theta": "x"})", 1000000, 1000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto record = json::decode<NemotronLabsDiffusionConfiguration>(smallConfig(c.extra));
    EXPECT_EQ(record.ropeTheta, c.ropeTheta);
    EXPECT_EQ(record.ropeBase(), c.ropeBase);
    // Every layer rotates with the base of rope_parameters.
    auto model = create(smallConfig(c.extra));
    auto rope = std::dynamic_pointer_cast<nn::RoPE>(model->encoder->layers[0]->attention->rope);
    ASSERT_TRUE(rope);
    EXPECT_EQ(rope->base, c.ropeBase);
  }
}

TEST(NemotronLabsDiffusionTest, ConfigurationDefaultsAndEncoding) {
  const auto record = json::decode<NemotronLabsDiffusionConfiguration>(smallConfig());
  EXPECT_EQ(record.modelType, "nemotron_labs_diffusion");
  EXPECT_EQ(record.kvHeads, 2);
  EXPECT_EQ(record.resolvedHeadDimensions(), 4);
  EXPECT_EQ(record.maskTokenId, 100);
  EXPECT_EQ(record.blockSize, 32);
  EXPECT_EQ(record.dlmParadigm, "bidirectional");
  EXPECT_EQ(record.attentionDropout, 0.0f);
  EXPECT_FALSE(record.attentionBias || record.mlpBias || record.slidingWindow ||
               record.headDimensions || record.maxPositionEmbeddings || record.ropeParameters);
  EXPECT_FALSE(record.queryScaling());
  // Every key in the table's order, the absent optional ones left out.
  EXPECT_EQ(json::encode(record),
            R"({"model_type":"nemotron_labs_diffusion","hidden_size":16,"num_hidden_layers":1,)"
            R"("intermediate_size":24,"num_attention_heads":4,"num_key_value_heads":2,)"
            R"("rms_norm_eps":1e-05,"vocab_size":12,"rope_theta":1000000,)"
            R"("attention_bias":false,"mlp_bias":false,"mask_token_id":100,"block_size":32,)"
            R"("dlm_paradigm":"bidirectional","attention_dropout":0})");
  const auto full = json::decode<NemotronLabsDiffusionConfiguration>(
      smallConfig(R"("head_dim": 8, "max_position_embeddings": 64,
                     "sliding_window": 16, "rope_parameters": {"llama_4_scaling_beta": 0.1,
                     "original_max_position_embeddings": 8192})"));
  const auto text = json::encode(full);
  EXPECT_LT(text.find(R"("head_dim":8)"), text.find(R"("rms_norm_eps")"));
  EXPECT_LT(text.find(R"("rope_theta")"), text.find(R"("rope_parameters")"));
  EXPECT_LT(text.find(R"("dlm_paradigm")"), text.find(R"("sliding_window":16)"));
  EXPECT_EQ(full.queryScaling(), (std::pair<float, int>{0.1f, 8192}));
  // Without both entries, or with one that does not convert, there is no query scaling.
  for (const char* parameters :
       {R"({"llama_4_scaling_beta": 0.1})", R"({"original_max_position_embeddings": 8})",
        R"({"llama_4_scaling_beta": "x", "original_max_position_embeddings": 8})", "{}"}) {
    SCOPED_TRACE(parameters);
    EXPECT_FALSE(json::decode<NemotronLabsDiffusionConfiguration>(
                     smallConfig(std::string(R"("rope_parameters": )") + parameters))
                     .queryScaling());
  }
}

TEST(NemotronLabsDiffusionTest, BidirectionalPassesMatchTheReference) {
  auto model = tiny();
  auto [arrays, metadata] =
      mx::load_safetensors((tinyFolder(kFolder) / "golden.safetensors").string());
  const auto tokens = arrays.at("tokens");
  const int L = tokens.shape(0);
  const int prefix = arrays.at("prefix").item<std::int32_t>();
  auto all = model->bidirectionalLogits(mx::expand_dims(tokens, 0));
  EXPECT_LT(maxAbsDifference(mx::squeeze(all, 0), arrays.at("bidirectional")), 1e-4f);

  // The block sees itself entirely and the causal keys and values of the prefix.
  auto cache = model->newCache(std::nullopt);
  ASSERT_EQ(cache.size(), 2u);
  (*model)(mx::expand_dims(mx::slice(tokens, {0}, {prefix}), 0), cache);
  auto block =
      model->bidirectionalLogits(mx::expand_dims(mx::slice(tokens, {prefix}, {L}), 0), cache);
  EXPECT_LT(maxAbsDifference(mx::squeeze(block, 0), arrays.at("block")), 1e-4f);
  for (const auto& c : cache) EXPECT_EQ(c->offset(), L);

  // The head over chosen positions only gives the causal pass's rows.
  auto causal = (*model)(mx::expand_dims(tokens, 0), std::nullopt);
  EXPECT_LT(maxAbsDifference(model->logitsAt(mx::expand_dims(tokens, 0), {3}),
                             mx::slice(causal, {0, 3, 0}, {1, 4, 64})),
            1e-6f);

  // One position alone: no mask either way, so both passes agree.
  auto one = mx::reshape(mx::slice(tokens, {0}, {1}), {1, 1});
  EXPECT_LT(maxAbsDifference(model->bidirectionalLogits(one), (*model)(one, std::nullopt)), 1e-6f);
}

TEST(NemotronLabsDiffusionTest, CacheListsOutsideTheLimitsAreRefused) {
  auto model = tiny();
  auto tokens = mx::array({1, 2}, {1, 2});
  KVCacheList one{std::make_shared<KVCacheSimple>()};
  EXPECT_THROW(model->bidirectionalLogits(tokens, one), KVCacheError);
  EXPECT_THROW((*model)(tokens, one), KVCacheError);
  auto empty = create(smallConfig(R"("num_hidden_layers": 0)"));
  EXPECT_THROW(empty->bidirectionalLogits(tokens, KVCacheList{}), KVCacheError);
  EXPECT_EQ(empty->bidirectionalLogits(tokens).shape(), (mx::Shape{1, 2, 12}));
}

// The query scale 1 + beta * ln(1 + floor(position / M)): with beta 0.1 and M 8192, 1 below
// position 8192 and 1 + 0.1 ln 2 from there on, which a model without the scale reproduces with
// its query projection multiplied by that factor.
TEST(NemotronLabsDiffusionTest, QueryScaleFollowsThePosition) {
  auto scaled = create(smallConfig(
      R"("rope_parameters": {"llama_4_scaling_beta": 0.1, "original_max_position_embeddings": 8192})"));
  auto plain = create(smallConfig());
  auto multiplied = create(smallConfig());
  test_support::randomizeParameters(*scaled, 4109, 0.3f);
  plain->update(scaled->parameters());
  multiplied->update(scaled->parameters());
  const float factor = 1.0f + 0.1f * std::log(2.0f);
  auto& wq = *scaled->encoder->layers[0]->attention->wq;
  setParameter(*multiplied, "encoder.layers.0.self_attn.q_proj.weight", wq.weight * factor);

  mx::random::seed(7);
  const auto keys = mx::random::normal({1, 2, 8190, 4});
  const auto values = mx::random::normal({1, 2, 8190, 4});
  auto filled = [&] {
    auto cache = std::make_shared<KVCacheSimple>();
    cache->update(keys, values);
    return KVCacheList{cache};
  };
  // Positions 8190 ... 8193.
  const auto tokens = mx::array({1, 5, 7, 2}, {1, 4});
  for (bool bidirectional : {false, true}) {
    SCOPED_TRACE(bidirectional ? "bidirectional" : "causal");
    auto run = [&](Model& model) {
      return bidirectional ? model.bidirectionalLogits(tokens, filled()) : model(tokens, filled());
    };
    const auto a = run(*scaled);
    const auto b = run(*plain);
    const auto c = run(*multiplied);
    auto rows = [](const mx::array& x, int begin, int end) {
      return mx::slice(x, {0, begin, 0}, {1, end, 12});
    };
    EXPECT_LT(maxAbsDifference(rows(a, 0, 2), rows(b, 0, 2)), 1e-6f);
    EXPECT_LT(maxAbsDifference(rows(a, 2, 4), rows(c, 2, 4)), 1e-5f);
    EXPECT_GT(maxAbsDifference(rows(a, 2, 4), rows(b, 2, 4)), 1e-4f);
  }
}

TEST(NemotronLabsDiffusionTest, SanitizeDropsBaseModelTensorsAndRotaryFrequenciesOnly) {
  auto model = create(smallConfig());
  Weights weights;
  for (const char* key :
       {"base_model.model.encoder.norm.weight", "encoder.layers.0.self_attn.rotary_emb.inv_freq",
        "encoder.norm.weight", "lm_head.weight", "encoder.base_model.weight"}) {
    weights.emplace(key, mx::ones({2}));
  }
  std::vector<std::string> kept;
  for (const auto& [key, _] : model->sanitize(weights)) kept.push_back(key);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"encoder.base_model.weight", "encoder.norm.weight",
                                            "lm_head.weight"}));
}

// The layers are searched once and kept until invalidated; a search that finds none is not kept.
TEST(NemotronLabsDiffusionTest, AdapterSwitchReachesTheLoRALayersItFound) {
  auto model = create(smallConfig(R"("num_hidden_layers": 2)"));
  EXPECT_EQ(model->loraLayers().size(), 2u);
  model->setLoRAEnabled(false);  // no LoRA layers: nothing happens

  auto q = adapt(*model, "encoder.layers.0.self_attn.q_proj", 1);
  auto head = adapt(*model, "diffusion_head", 2);
  model->setLoRAEnabled(false);
  EXPECT_FALSE(enabled(q));
  EXPECT_FALSE(enabled(head));

  auto v = adapt(*model, "encoder.layers.1.self_attn.v_proj", 3);
  model->setLoRAEnabled(false);
  EXPECT_TRUE(enabled(v)) << "the kept search does not hold the new layer";
  model->invalidateLoRACache();
  model->setLoRAEnabled(false);
  EXPECT_FALSE(enabled(v));
  model->setLoRAEnabled(true);
  EXPECT_TRUE(enabled(q) && enabled(head) && enabled(v));
}

TEST(NemotronLabsDiffusionTest, AutoregressiveLoopIsGreedyDecoding) {
  auto model = tiny();
  const auto prompt = goldenPrompt();
  const auto reference = referenceGreedy(*model, prompt, 8);

  auto none = model->arGenerate(prompt, 0, std::nullopt);
  EXPECT_EQ(none.tokens, prompt);
  EXPECT_EQ(none.nfe, 1);

  auto all = model->arGenerate(prompt, 8, std::nullopt);
  EXPECT_EQ(all.tokens, reference);
  // The last token is passed through the model too.
  EXPECT_EQ(all.nfe, 9);

  // Ends at the first occurrence of the end token, which is kept.
  const auto eos = reference[prompt.size() + 3];
  std::size_t first = prompt.size();
  while (reference[first] != eos) ++first;
  auto ended = model->arGenerate(prompt, 8, eos);
  EXPECT_EQ(ended.tokens, Ids(reference.begin(), reference.begin() + first + 1));
  EXPECT_EQ(ended.nfe, static_cast<int>(first - prompt.size()) + 1);
}

TEST(NemotronLabsDiffusionTest, BlockDiffusionCountsItsPasses) {
  auto model = tiny();
  const auto prompt = goldenPrompt();
  model->args.maskTokenId = 50;  // a token these blocks never predict
  const std::int64_t mask = model->args.maskTokenId;
  struct Case {
    const char* name;
    std::optional<float> threshold;
    int nfe;
    // Positions filled by each denoising step of a block; 0: not checked.
    int perStep;
  };
  // Two blocks of 4.
  const Case cases[] = {
      {"schedule", std::nullopt, 1 + 2 * (4 + 1), 1},
      {"schedule by a threshold of 0", 0.0f, 1 + 2 * (4 + 1), 1},
      {"a threshold no candidate reaches", 2.0f, 1 + 2 * (4 + 1), 1},
      {"a threshold every candidate reaches", 1e-30f, 1 + 2 * (1 + 1), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> masks;
    auto result = model->diffusionGenerate(
        prompt, 8, 4, c.threshold, std::nullopt,
        [&](const Ids& x, int) { masks.push_back(masksIn(x, x.size() - 4, mask)); });
    EXPECT_EQ(result.nfe, c.nfe);
    ASSERT_EQ(result.tokens.size(), prompt.size() + 8);
    EXPECT_EQ(Ids(result.tokens.begin(), result.tokens.begin() + 5), prompt);
    EXPECT_EQ(masksIn(result.tokens, prompt.size(), mask), 0);
    ASSERT_EQ(static_cast<int>(masks.size()), c.nfe - 1 - 2);
    for (std::size_t i = 0; i < masks.size(); ++i) {
      const int step = static_cast<int>(i % (4 / c.perStep));
      EXPECT_EQ(masks[i], 4 - (step + 1) * c.perStep) << "step " << i;
    }
  }
  auto none = model->diffusionGenerate(prompt, 0, 4, std::nullopt, std::nullopt, nullptr);
  EXPECT_EQ(none.tokens, prompt);
  EXPECT_EQ(none.nfe, 1);
}

// Each block (filled in one pass here) holds the greedy choices of a block of mask tokens seen
// bidirectionally against the causal keys and values of the prompt and the blocks before it.
TEST(NemotronLabsDiffusionTest, BlockDiffusionFillsEachBlockAgainstTheCommittedPrefix) {
  auto model = tiny();
  model->args.maskTokenId = 50;
  const auto prompt = goldenPrompt();
  const auto result = model->diffusionGenerate(prompt, 8, 4, 1e-30f, std::nullopt, nullptr);

  auto cache = model->newCache(std::nullopt);
  std::vector<std::int32_t> prefix(prompt.begin(), prompt.end());
  (*model)(mx::array(prefix.data(), {1, static_cast<int>(prefix.size())}, mx::int32), cache);
  Ids expected = prompt;
  for (int block = 0; block < 2; ++block) {
    auto logits = model->bidirectionalLogits(mx::full({1, 4}, 50, mx::int32), cache);
    auto chosen = mx::astype(mx::argmax(logits, -1), mx::int32);
    mx::eval(chosen);
    for (const auto& c : cache) c->trim(4);
    (*model)(chosen, cache);
    for (int j = 0; j < 4; ++j) {
      expected.push_back(mx::slice(chosen, {0, j}, {1, j + 1}).item<std::int32_t>());
    }
  }
  EXPECT_EQ(result.tokens, expected);
}

// A block whose first position becomes the end token is finished after that step with its other
// positions still masked, committed unchanged, and the result ends with it. With equal
// confidences the first masked offset fills first, in both modes.
TEST(NemotronLabsDiffusionTest, BlockDiffusionEndsAtAnEndTokenOpeningTheBlock) {
  auto model = tiny();
  zeroHead(*model);
  const auto prompt = goldenPrompt();
  for (std::optional<float> threshold : {std::optional<float>(), std::optional<float>(0.5f)}) {
    SCOPED_TRACE(threshold ? "threshold" : "schedule");
    std::vector<Ids> steps;
    auto result = model->diffusionGenerate(prompt, 8, 4, threshold, 0,
                                           [&](const Ids& x, int) { steps.push_back(x); });
    auto expected = prompt;
    expected.push_back(0);
    EXPECT_EQ(result.tokens, expected);
    EXPECT_EQ(result.nfe, 3);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(Ids(steps[0].end() - 4, steps[0].end()), (Ids{0, 63, 63, 63}));
  }
  // Without an end token the positions fill one per step in offset order.
  std::vector<Ids> steps;
  model->diffusionGenerate(prompt, 4, 4, 0.5f, std::nullopt,
                           [&](const Ids& x, int) { steps.push_back(x); });
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(Ids(steps[1].end() - 4, steps[1].end()), (Ids{0, 0, 63, 63}));
}

// A prediction of the mask token keeps its position masked: every step of a block runs.
TEST(NemotronLabsDiffusionTest, BlockDiffusionKeepsPredictedMaskTokensMasked) {
  auto model = tiny();
  zeroHead(*model);
  model->args.maskTokenId = 0;
  const auto prompt = goldenPrompt();
  auto result = model->diffusionGenerate(prompt, 8, 4, 1e-30f, std::nullopt, nullptr);
  EXPECT_EQ(result.nfe, 1 + 2 * (4 + 1));
  EXPECT_EQ(masksIn(result.tokens, prompt.size(), 0), 8);
}

// The drafts run with the adapter on, the verification with it off: the tokens are the base
// model's greedy ones whatever the drafts were.
TEST(NemotronLabsDiffusionTest, LinearSpeculationYieldsTheAutoregressiveTokens) {
  auto model = tiny();
  adapt(*model, "encoder.layers.0.self_attn.q_proj", 11);
  adapt(*model, "encoder.layers.1.mlp.up_proj", 12);
  adapt(*model, "diffusion_head", 13);
  const auto prompt = goldenPrompt();
  model->setLoRAEnabled(false);
  const auto reference = model->arGenerate(prompt, 12, std::nullopt).tokens;
  const auto eos = reference[prompt.size() + 6];
  const auto ended = model->arGenerate(prompt, 12, eos).tokens;
  model->setLoRAEnabled(true);
  for (int n : {1, 2, 3, 4, 6}) {
    for (float threshold : {0.0f, 0.3f}) {
      SCOPED_TRACE("block " + std::to_string(n) + ", threshold " + std::to_string(threshold));
      auto result = model->linearSpecGenerate(prompt, 12, n, threshold, std::nullopt, nullptr);
      EXPECT_EQ(result.tokens, reference);
      EXPECT_EQ(model->linearSpecGenerate(prompt, 12, n, threshold, eos, nullptr).tokens, ended);
    }
  }
  // A block of 1 drafts nothing: one causal pass a token.
  EXPECT_EQ(model->linearSpecGenerate(prompt, 12, 1, 0.0f, std::nullopt, nullptr).nfe, 12);
}

// A draft that agrees entirely gains n tokens a verification; one that disagrees at once gains
// one. The result never holds more than maxNewTokens, while onAccept may have seen more.
TEST(NemotronLabsDiffusionTest, LinearSpeculationAcceptsTheAgreeingPrefix) {
  auto model = tiny();
  zeroHead(*model);
  const auto prompt = goldenPrompt();
  std::vector<std::size_t> seen;
  auto record = [&](const Ids& x, int) { seen.push_back(x.size() - prompt.size()); };
  auto agreeing = model->linearSpecGenerate(prompt, 13, 4, 0.0f, std::nullopt, record);
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 5, 9, 13}));
  EXPECT_EQ(agreeing.nfe, 1 + 3 * 2);
  EXPECT_EQ(agreeing.tokens.size(), prompt.size() + 13);

  seen.clear();
  auto capped = model->linearSpecGenerate(prompt, 3, 4, 0.0f, std::nullopt, record);
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 5}));
  EXPECT_EQ(capped.tokens.size(), prompt.size() + 3);

  // The adapter on the head drafts tokens other than 0, which the base head never agrees with.
  auto head = adapt(*model, "diffusion_head", 5);
  seen.clear();
  auto disagreeing = model->linearSpecGenerate(prompt, 4, 4, 0.0f, std::nullopt, record);
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2, 3, 4}));
  EXPECT_EQ(disagreeing.nfe, 1 + 3 * 2);
  auto expected = prompt;
  expected.insert(expected.end(), 4, 0);
  EXPECT_EQ(disagreeing.tokens, expected);
  EXPECT_TRUE(enabled(head));
}

// Drafts that keep predicting the mask token end after n passes a block.
TEST(NemotronLabsDiffusionTest, LinearSpeculationBoundsTheDraftPasses) {
  auto model = tiny();
  zeroHead(*model);
  model->args.maskTokenId = 0;
  const auto prompt = goldenPrompt();
  for (float threshold : {0.0f, 0.5f}) {
    SCOPED_TRACE(threshold);
    auto result = model->linearSpecGenerate(prompt, 9, 4, threshold, std::nullopt, nullptr);
    EXPECT_EQ(result.nfe, 1 + 2 * (4 + 1));
    EXPECT_EQ(masksIn(result.tokens, prompt.size(), 0), 9);
  }
}

// Each LoRA layer's switch is as before the call after a normal end, an end token and an error.
TEST(NemotronLabsDiffusionTest, LinearSpeculationRestoresTheAdapterSwitch) {
  auto model = tiny();
  auto q = adapt(*model, "encoder.layers.0.self_attn.q_proj", 21);
  auto up = adapt(*model, "encoder.layers.1.mlp.up_proj", 22);
  const auto prompt = goldenPrompt();
  model->setLoRAEnabled(false);
  const auto reference = model->arGenerate(prompt, 8, std::nullopt).tokens;
  struct Case {
    const char* name;
    std::optional<std::int64_t> eos;
    bool throws;
  };
  const Case cases[] = {
      {"normal end", std::nullopt, false},
      {"end token", reference[prompt.size() + 2], false},
      {"error in onAccept", std::nullopt, true},
  };
  for (const auto& c : cases) {
    for (bool before : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (before ? ", on" : ", off"));
      dynamic_cast<LoRALayer&>(*q).loraEnabled(before);
      dynamic_cast<LoRALayer&>(*up).loraEnabled(true);
      int calls = 0;
      auto onAccept = [&](const Ids&, int) {
        if (c.throws && ++calls == 2) throw std::runtime_error("stop");
      };
      if (c.throws) {
        EXPECT_THROW(model->linearSpecGenerate(prompt, 8, 3, 0.0f, c.eos, onAccept),
                     std::runtime_error);
      } else {
        model->linearSpecGenerate(prompt, 8, 3, 0.0f, c.eos, onAccept);
      }
      EXPECT_EQ(enabled(q), before);
      EXPECT_TRUE(enabled(up));
    }
  }
}

TEST(NemotronLabsDiffusionTest, LoopArgumentsOutsideTheLimitsAreRefused) {
  auto model = tiny();
  const auto prompt = goldenPrompt();
  const std::int64_t big = std::int64_t{1} << 40;
  struct Case {
    const char* name;
    std::function<void(Model&)> call;
    std::string message;
  };
  auto ar = [](Ids p, int max) { return [=](Model& m) { m.arGenerate(p, max, std::nullopt); }; };
  auto diffusion = [](Ids p, int max, int n, std::optional<std::int64_t> eos = std::nullopt) {
    return [=](Model& m) { m.diffusionGenerate(p, max, n, std::nullopt, eos, nullptr); };
  };
  auto speculative = [](Ids p, int max, int n, std::optional<std::int64_t> eos = std::nullopt) {
    return [=](Model& m) { m.linearSpecGenerate(p, max, n, 0.0f, eos, nullptr); };
  };
  const std::string prefix = "NemotronLabsDiffusion: ";
  const Case cases[] = {
      {"empty prompt", ar({}, 2), "the prompt is empty"},
      {"negative id", speculative({1, -1}, 2, 2),
       "prompt id -1 at position 1 is outside the vocabulary of 64"},
      {"id past the vocabulary", diffusion({64}, 4, 2),
       "prompt id 64 at position 0 is outside the vocabulary of 64"},
      {"id past 32 bits", ar({big}, 2),
       "prompt id 1099511627776 at position 0 is outside the vocabulary of 64"},
      {"negative count", ar(prompt, -1), "maxNewTokens must not be negative, got -1"},
      {"negative count, diffusion", diffusion(prompt, -2, 2),
       "maxNewTokens must not be negative, got -2"},
      {"block of 0", diffusion(prompt, 4, 0), "blockLength must not be 0"},
      {"count not a multiple", diffusion(prompt, 5, 2),
       "maxNewTokens (5) must be a multiple of blockLength (2)"},
      {"negative block count", diffusion(prompt, 4, -2), "blockLength must be positive, got -2"},
      {"end token past 32 bits", diffusion(prompt, 4, 2, big),
       "eosTokenId 1099511627776 is outside the 32-bit range"},
      {"end token past 32 bits, speculation", speculative(prompt, 4, 2, -big),
       "eosTokenId -1099511627776 is outside the 32-bit range"},
      {"speculation block of 0", speculative(prompt, 2, 0),
       "blockLength must be at least 1, got 0"},
      {"end token that is the mask token", diffusion(prompt, 4, 2, 63),
       "eosTokenId must not be the mask token 63"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call(*model);
      ADD_FAILURE() << "not refused";
    } catch (const NemotronLabsDiffusionError& e) {
      EXPECT_EQ(e.what(), prefix + c.message);
    }
  }
  // What the limits leave open runs: a negative block for no block, a block of 0 for one token.
  EXPECT_EQ(model->diffusionGenerate(prompt, 0, -2, std::nullopt, std::nullopt, nullptr).nfe, 1);
  EXPECT_EQ(model->linearSpecGenerate(prompt, 1, 0, 0.0f, std::nullopt, nullptr).tokens.size(),
            prompt.size() + 1);

  // The block loops feed the mask token to the embedding.
  model->args.maskTokenId = 100;
  EXPECT_THROW(diffusion(prompt, 4, 2)(*model), NemotronLabsDiffusionError);
  EXPECT_THROW(speculative(prompt, 4, 2)(*model), NemotronLabsDiffusionError);
  EXPECT_NO_THROW(ar(prompt, 2)(*model));

  auto empty = create(smallConfig(R"("num_hidden_layers": 0)"));
  for (const std::function<void(Model&)>& call :
       {std::function<void(Model&)>(ar({1}, 2)), std::function<void(Model&)>(diffusion({1}, 2, 2)),
        std::function<void(Model&)>(speculative({1}, 2, 2))}) {
    try {
      call(*empty);
      ADD_FAILURE() << "not refused";
    } catch (const NemotronLabsDiffusionError& e) {
      EXPECT_EQ(e.what(), prefix + "the model has no decoder layers");
    }
  }
}

}  // namespace
