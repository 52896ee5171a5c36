// Jamba and BaichuanM1 beyond their golden logits (ArchitectureLogits_test): Jamba's layer and
// expert plans, its routing, sanitizing of published checkpoints, the scan kernel against the
// loop and the compact state it keeps; BaichuanM1's head normalisation; for both, long prompts
// in chunks and steps against one call, and caches of the wrong kind.

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "VantrelCommon/cache/ArraysCache.h"
#include "VantrelCommon/cache/CacheList.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/RotatingKVCache.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelLLM/DenseDecoder.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/models/BaichuanM1.h"
#include "VantrelLLM/models/Jamba.h"
#include "json/Decoder.h"
#include "json/Encoder.h"
#include "nn/Module.h"
#include "support/TinyDecoders.h"

using namespace VantrelLLM;
using namespace llmtest;

namespace {

// Builds the JSON text of an eight-layer configuration and appends `extra` as further members. An
// override repeats a key that is already there, so the tests rely on the decoder keeping the later
// value: with "hidden_size": 4096 appended, the text holds 16 first and 4096 last, and 4096 must
// count.
std::string jambaConfig(const std::string& extra = "") {
  return R"({"model_type": "jamba", "hidden_size": 16, "intermediate_size": 8,
             "num_hidden_layers": 8, "num_attention_heads": 2, "num_key_value_heads": 1,
             "attn_layer_offset": 4, "attn_layer_period": 8, "expert_layer_offset": 1,
             "expert_layer_period": 2, "mamba_d_conv": 4, "mamba_d_state": 4,
             "mamba_expand": 2, "num_experts": 4, "num_experts_per_tok": 2,
             "rms_norm_eps": 1e-6, "max_position_embeddings": 64, "vocab_size": 16)" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

// Goes through the type registry, so a test also covers the path from a "jamba" type name to the
// concrete class. The cast yields null if the registry builds another class.
std::shared_ptr<JambaModel> makeJamba(const std::string& extra = "") {
  return std::dynamic_pointer_cast<JambaModel>(
      LLMTypeRegistry::shared().createModel(jambaConfig(extra), "jamba"));
}

TEST(JambaConfigurationTest, TimeStepRankAndLayerPlanDefaults) {
  auto decoded = [](const std::string& extra) {
    return json::decode<JambaConfiguration>(jambaConfig(extra));
  };
  // Without an explicit rank the value is hidden_size / 16 rounded up: 4096 / 16 is exactly 256,
  // while 4100 / 16 = 256.25 becomes 257. An explicit rank is taken as it stands.
  EXPECT_EQ(decoded(R"("hidden_size": 4096)").mambaDtRank, 256);
  EXPECT_EQ(decoded(R"("hidden_size": 4100)").mambaDtRank, 257);
  EXPECT_EQ(decoded(R"("mamba_dt_rank": 3)").mambaDtRank, 3);
  const auto c = decoded("");
  EXPECT_TRUE(c.tieWordEmbeddings);
  EXPECT_TRUE(c.mambaConvBias);
  EXPECT_FALSE(c.mambaProjBias);
  // Attention sits where i mod attn_layer_period equals attn_layer_offset. With period 8 and
  // offset 4 that is index 4 alone among the eight layers.
  const std::vector<std::string> plan = {"mamba",     "mamba", "mamba", "mamba",
                                         "attention", "mamba", "mamba", "mamba"};
  EXPECT_EQ(c.blockTypes(), plan);
  // Written back in declaration order, the time-step rank included, the plan only when given.
  const auto text = json::encode(c);
  EXPECT_NE(text.find("mamba_dt_rank"), std::string::npos) << text;
  // The base hidden size of 16 gives 16 / 16 = 1, and that derived rank must survive being written
  // and read back.
  EXPECT_EQ(json::decode<JambaConfiguration>(text).mambaDtRank, 1);
  EXPECT_EQ(text.find("layers_block_type"), std::string::npos) << text;
  EXPECT_EQ(json::decode<JambaConfiguration>(text).blockTypes(), plan);
}

// The published checkpoints carry experts only where i mod expert_layer_period =
// expert_layer_offset, dense MLPs elsewhere; the layer list, when given, sets the layer count.
TEST(JambaModelTest, ExpertsSitOnlyOnTheExpertPeriodAndCachesFollowTheLayerKinds) {
  struct Case {
    std::string extra;
    std::vector<bool> sparse;
  };
  // With the base period 2 and offset 1, layers 1, 3, 5 and 7 carry experts; period 4 and offset 2
  // select 2 and 6. One expert or none makes every layer dense, and in the latter case a period of
  // 0 must not end in a modulo by zero. The three-entry list shortens the model from 8 layers to
  // 3, while the expert rule still picks index 1, here an attention layer.
  const Case cases[] = {
      {"", {false, true, false, true, false, true, false, true}},
      {R"("expert_layer_period": 4, "expert_layer_offset": 2)",
       {false, false, true, false, false, false, true, false}},
      {R"("num_experts": 1)", std::vector<bool>(8, false)},
      {R"("num_experts": 0, "expert_layer_period": 0)", std::vector<bool>(8, false)},
      {R"("expert_layer_period": 1, "expert_layer_offset": 0)", std::vector<bool>(8, true)},
      {R"("layers_block_type": ["mamba", "attention", "mamba"])", {false, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto model = makeJamba(c.extra);
    ASSERT_TRUE(model);
    ASSERT_EQ(model->model->layers.size(), c.sparse.size());
    const auto parameters = model->parameters().flattened();
    // Matches whole parameter names, so a key with a longer prefix or suffix does not count as
    // present.
    auto has = [&](const std::string& key) {
      return std::any_of(parameters.begin(), parameters.end(),
                         [&](const auto& p) { return p.first == key; });
    };
    // One cache per built layer is expected, in layer order, because the loop below pairs caches
    // and layers by index.
    const auto caches = model->newCache(std::nullopt);
    ASSERT_EQ(caches.size(), c.sparse.size());
    for (std::size_t i = 0; i < c.sparse.size(); ++i) {
      const auto& layer = *model->model->layers[i];
      const std::string p = "model.layers." + std::to_string(i) + ".";
      // The flag and the parameter names are checked separately: a layer that reports experts but
      // registers a dense MLP, or the reverse, would otherwise pass. Router and expert weights
      // must appear together, and the dense gate_proj exactly when they are absent.
      EXPECT_EQ(layer.isSparseMoe, c.sparse[i]) << i;
      EXPECT_EQ(has(p + "feed_forward.switch_mlp.gate_proj.weight"), c.sparse[i]) << i;
      EXPECT_EQ(has(p + "feed_forward.router.weight"), c.sparse[i]) << i;
      EXPECT_EQ(has(p + "feed_forward.gate_proj.weight"), !c.sparse[i]) << i;
      EXPECT_EQ(has(p + "self_attn.q_proj.weight"), layer.isAttn) << i;
      EXPECT_EQ(has(p + "mamba.A_log"), !layer.isAttn) << i;
      // The cache kind depends on the mixer alone, not on whether the layer has experts. A layer
      // without attention needs a MambaCache, and an attention layer must not get one.
      EXPECT_EQ(dynamic_cast<const MambaCache*>(caches[i].get()) != nullptr, !layer.isAttn) << i;
    }
  }
  // num_key_value_heads per configured layer, whatever the list says.
  EXPECT_EQ(makeJamba(R"("layers_block_type": ["mamba", "attention"])")->kvHeads(),
            std::vector<int>(8, 1));
  // The default plan has a single attention layer, index 4, which agrees with the one entry
  // expected here.
  EXPECT_EQ(makeJamba()->loraLayers().size(), 1u);
}

TEST(JambaModelTest, MixerBiasesFollowTheirKeys) {
  // Collects the names below layer 0, which is a Mamba layer with a dense MLP in the base plan.
  // They are relative to that layer, so they start at "mamba." without "model.layers.0.".
  auto keysOf = [](const std::string& extra) {
    std::set<std::string> keys;
    for (const auto& [key, value] : makeJamba(extra)->model->layers[0]->parameters().flattened())
      keys.insert(key);
    return keys;
  };
  // Turning the convolution bias off leaves in_proj without one too, since mamba_proj_bias
  // defaults to false. dt_proj has a bias although neither key asks for it.
  auto plain = keysOf(R"("mamba_conv_bias": false)");
  EXPECT_FALSE(plain.contains("mamba.conv1d.bias"));
  EXPECT_FALSE(plain.contains("mamba.in_proj.bias"));
  EXPECT_TRUE(plain.contains("mamba.dt_proj.bias"));
  // The convolution bias is present here through its default of true. x_proj stays without a bias
  // even when the projection biases are on.
  auto biased = keysOf(R"("mamba_proj_bias": true)");
  for (const char* key :
       {"mamba.conv1d.bias", "mamba.in_proj.bias", "mamba.out_proj.bias", "mamba.dt_proj.bias"})
    EXPECT_TRUE(biased.contains(key)) << key;
  EXPECT_FALSE(biased.contains("mamba.x_proj.bias"));
}

TEST(JambaSanitizeTest, PerExpertTensorsStackConvolutionsTurnAndTheMixtralKeyStays) {
  auto model = makeJamba(R"("tie_word_embeddings": true)");
  Weights weights;
  // Layer 3 is an expert layer in the base plan. Every tensor is filled with its expert's number,
  // so the order of the stack can be read back from the values and not just from the shape.
  for (int e = 0; e < 4; ++e) {
    const std::string p = "model.layers.3.feed_forward.experts." + std::to_string(e);
    weights.insert_or_assign(p + ".gate_proj.weight", mx::full({8, 16}, float(e)));
    weights.insert_or_assign(p + ".up_proj.weight", mx::full({8, 16}, float(e)));
    weights.insert_or_assign(p + ".down_proj.weight", mx::full({16, 8}, float(e)));
  }
  // Both convolution layouts appear. Layer 0 has channels, 1, kernel and must be turned to
  // channels, kernel, 1; layer 1 already has the target layout and must stay, or sanitizing
  // converted weights would break them. The 32 channels are mamba_expand 2 times the hidden size
  // 16.
  weights.insert_or_assign("model.layers.0.mamba.conv1d.weight", mx::zeros({32, 1, 4}));
  weights.insert_or_assign("model.layers.1.mamba.conv1d.weight", mx::zeros({32, 4, 1}));
  weights.insert_or_assign("model.layers.0.block_sparse_moe.experts.0.w1.weight",
                           mx::zeros({8, 16}));
  weights.insert_or_assign("lm_head.weight", mx::zeros({16, 16}));
  auto sanitized = model->sanitize(weights);
  const auto& gate = sanitized.at("model.layers.3.feed_forward.switch_mlp.gate_proj.weight");
  EXPECT_EQ(gate.shape(), (mx::Shape{4, 8, 16}));
  // Each expert's gate holds 8 * 16 = 128 values, so flat index 3 * 128 = 384 is the first value
  // of the fourth slice. Reading 3 there shows that experts are stacked by number.
  EXPECT_EQ(mx::take(mx::reshape(gate, {-1}), mx::array(3 * 128)).item<float>(), 3.0f);
  EXPECT_EQ(sanitized.at("model.layers.3.feed_forward.switch_mlp.down_proj.weight").shape(),
            (mx::Shape{4, 16, 8}));
  EXPECT_FALSE(sanitized.contains("model.layers.3.feed_forward.experts.0.up_proj.weight"));
  EXPECT_EQ(sanitized.at("model.layers.0.mamba.conv1d.weight").shape(), (mx::Shape{32, 4, 1}));
  EXPECT_EQ(sanitized.at("model.layers.1.mamba.conv1d.weight").shape(), (mx::Shape{32, 4, 1}));
  EXPECT_TRUE(sanitized.contains("model.layers.0.block_sparse_moe.experts.0.w1.weight"));
  EXPECT_FALSE(sanitized.contains("lm_head.weight"));
  // An expert missing from a per-expert checkpoint names its key.
  weights.erase("model.layers.3.feed_forward.experts.2.up_proj.weight");
  // The other three up_proj tensors are still in the map, so a stack of three must be refused, not
  // built. Only UpdateError is caught; another exception type would leave the test body and fail
  // it.
  try {
    model->sanitize(weights);
    ADD_FAILURE() << "a missing expert was accepted";
  } catch (const nn::UpdateError& e) {
    EXPECT_NE(std::string(e.what()).find("model.layers.3.feed_forward.experts.2.up_proj.weight"),
              std::string::npos)
        << e.what();
  }
}

// As in the published checkpoints: the softmax over all experts, the chosen probabilities kept
// as they are. With every expert alike the block gives the MLP times the sum of the chosen
// probabilities (below 1); a softmax over the chosen logits would give the MLP itself.
TEST(JambaRouterTest, TheChosenProbabilitiesOfTheSoftmaxOverAllExpertsWeighTheExperts) {
  mx::random::seed(31);
  auto c = json::decode<JambaConfiguration>(jambaConfig());
  JambaSparseMoeBlock block(c);
  // The reference MLP has the same sizes as one expert, 16 wide with 8 inner units, and no bias.
  // Its weights are copied into every expert below.
  DecoderMLP mlp(16, 8, false);
  mlp.gate->weight = mx::random::normal({8, 16});
  mlp.up->weight = mx::random::normal({8, 16});
  mlp.down->weight = mx::random::normal({16, 8});
  // Adds a leading expert axis and repeats along it, so an {8, 16} weight becomes {4, 8, 16} with
  // four equal slices.
  auto stacked = [](const mx::array& w) { return mx::repeat(mx::expand_dims(w, 0), 4, 0); };
  block.switchMLP->gateProj->weight = stacked(mlp.gate->weight);
  block.switchMLP->upProj->weight = stacked(mlp.up->weight);
  block.switchMLP->downProj->weight = stacked(mlp.down->weight);
  // The small factor keeps the router's logits close together and the softmax flat. With a peaked
  // softmax the two chosen probabilities would add up to nearly 1, and both ways of weighting
  // would give the same result.
  block.router->weight = mx::multiply(mx::random::normal({4, 16}), mx::array(0.2f));
  for (int positions : {1, 5}) {
    SCOPED_TRACE(positions);
    auto x = mx::random::normal({1, positions, 16});
    auto probabilities = mx::softmax(block.router->operator()(x), -1, true);
    // The sort is ascending, so indices 2 and 3 of four are the two largest probabilities,
    // matching num_experts_per_tok. Keeping the summed axis gives {1, positions, 1}, which
    // broadcasts over the 16 output channels.
    auto chosen =
        mx::sum(mx::slice(mx::sort(probabilities, -1), {0, 0, 2}, {1, positions, 4}), -1, true);
    auto expected = mx::multiply(mlp(x), chosen);
    EXPECT_LT(maxAbsDifference(block(x), expected), 1e-4f);
    // Guards the test itself: if the sum reached 1, the comparison above could not tell the two
    // normalisations apart.
    EXPECT_LT(mx::max(chosen).item<float>(), 0.99f);
  }
}

TEST(JambaMixerTest, TheScanKernelGivesTheLoopsOutputsAndState) {
  auto model = std::dynamic_pointer_cast<JambaModel>(loadTinyModel("tiny-jamba"));
  auto& mixer = *model->model->layers[0]->mamba;
  const int B = 2, T = 9, I = mixer.intermediateSize, N = mixer.ssmStateSize;
  const int R = mixer.timeStepRank;
  mx::random::seed(32);
  auto u = mx::random::normal({B, T, I});
  // The parameter stores a logarithm; the negated exponential makes every entry of the state
  // matrix negative, so the state decays.
  auto a = mx::negative(mx::exp(mixer.aLog));
  // One projection of the input yields three parts side by side on the last axis: R values for the
  // time step, then N for b and N for c. The slices below have to follow that order.
  auto deltaBC = (*mixer.xProj)(u);
  auto part = [&](int begin, int end) { return mx::slice(deltaBC, {0, 0, begin}, {B, T, end}); };
  // logaddexp(x, 0) is log(e^x + 1), the softplus, which keeps the step positive; x = 0 gives
  // about 0.693.
  auto delta = mx::logaddexp((*mixer.dtProj)((*mixer.dtLayerNorm)(part(0, R))), mx::array(0.0f));
  auto b = (*mixer.bLayerNorm)(part(R, R + N)), c = (*mixer.cLayerNorm)(part(R + N, R + 2 * N));
  for (bool withState : {false, true}) {
    SCOPED_TRACE(withState);
    std::optional<mx::array> state;
    if (withState) state = mx::random::normal({B, I, N});
    // ssmStep derives delta, b and c from `u` by itself, while the loop gets the ones computed
    // above. A mismatch can therefore come from the projections and norms as well as from the
    // kernel. Running without and with a state covers both a fresh start and a continuation.
    auto [y, next] = mixer.ssmStep(u, a, state);
    auto [expectedY, expectedState] = mamba1ScanLoop(u, delta, a, b, c, mixer.d, state);
    EXPECT_EQ(y.shape(), (mx::Shape{B, T, I}));
    EXPECT_EQ(next.shape(), (mx::Shape{B, I, N}));
    EXPECT_LT(maxAbsDifference(y, expectedY), 1e-4f);
    EXPECT_LT(maxAbsDifference(next, expectedState), 1e-4f);
  }
}

// A long chunk leaves a window and a state that own their bytes: the chunk's activations are
// freed once it is evaluated.
TEST(JambaMixerTest, TheStoredWindowAndStateAreCompactCopies) {
  auto model = loadTinyModel("tiny-jamba");
  auto cache = model->newCache(std::nullopt);
  mx::random::seed(33);
  auto logits = (*model)(mx::random::randint(0, 64, {1, 200}, mx::int32), cache);
  mx::eval(logits);
  auto* mamba = dynamic_cast<MambaCache*>(cache[0].get());
  ASSERT_TRUE(mamba);
  for (int slot : {0, 1}) {
    auto stored = *(*mamba)[slot];
    // The array must be evaluated before its buffer can be measured. buffer_size reports the whole
    // allocation behind an array, so a slice that still shares the chunk's memory would show the
    // large size. The limit is 203 * 64 * 4 / 8 = 6496 bytes; the window needs 3 * 64 * 4 = 768
    // and the state 64 * 16 * 4 = 4096 if both are float32.
    mx::eval(stored);
    // Far below the chunk's convolution inputs (203 positions of 64 float32 channels), whatever
    // block of its cache the allocator hands out.
    EXPECT_LT(stored.buffer_size(), std::size_t{203 * 64 * 4 / 8}) << slot;
  }
  // The window keeps 3 positions, the same 3 that come on top of the 200 tokens in the count of
  // 203.
  EXPECT_EQ((*mamba)[0]->shape(), (mx::Shape{1, 3, 64}));
  EXPECT_EQ((*mamba)[1]->shape(), (mx::Shape{1, 64, 16}));
}

// A prompt longer than every window, prefilled in chunks of 7 and then decoded a token at a
// time, gives the logits of one call over the whole sequence.
TEST(HybridDecodeTest, ChunksThenStepsEqualOneCall) {
  mx::random::seed(34);
  auto tokens = mx::random::randint(0, 64, {1, 40}, mx::int32);
  for (const char* folder :
       {"tiny-jamba", "tiny-jamba-tied", "tiny-baichuan-m1", "tiny-baichuan-m1-swa"}) {
    SCOPED_TRACE(folder);
    auto model = loadTinyModel(folder);
    // The reference run has no cache, so it depends on nothing but the tokens.
    auto whole = (*model)(tokens, std::nullopt);
    auto cache = model->newCache(std::nullopt);
    std::vector<mx::array> rows;
    // Three chunks cover positions 0 to 20 and nineteen single steps cover 21 to 39. All calls
    // share one cache, so they must run in sequence order; joined on axis 1 they give the 40 rows
    // of the whole run.
    for (int i = 0; i < 21; i += 7)
      rows.push_back((*model)(mx::slice(tokens, {0, i}, {1, i + 7}), cache));
    for (int i = 21; i < 40; ++i)
      rows.push_back((*model)(mx::slice(tokens, {0, i}, {1, i + 1}), cache));
    EXPECT_LT(maxAbsDifference(mx::concatenate(rows, 1), whole), 2e-4f);
    // BaichuanM1 keeps each layer's last raw key and value position [B, kv heads, 1, head].
    if (auto baichuan = std::dynamic_pointer_cast<BaichuanM1Model>(model)) {
      for (std::size_t i = 0; i < cache.size(); ++i) {
        const auto& attention = *baichuan->model->layers[i]->selfAttn;
        const mx::Shape shape = {1, attention.numKVHeads, 1, attention.headDim};
        const auto* list = dynamic_cast<const CacheList*>(cache[i].get());
        ASSERT_TRUE(list);
        // The first entry of the list is a MambaCache used as a two-slot store: slot 0 holds the
        // last key and slot 1 the last value. Their size must stay at one position however many
        // tokens have passed.
        const auto* last = dynamic_cast<const MambaCache*>((*list)[0].get());
        ASSERT_TRUE(last);
        EXPECT_EQ((*last)[0]->shape(), shape) << i;
        EXPECT_EQ((*last)[1]->shape(), shape) << i;
      }
    }
  }
}

TEST(HybridCacheTest, ACacheOfTheWrongKindIsATypedError) {
  struct Case {
    const char* folder;
    int layer;
    KVCachePtr cache;
  };
  // The BaichuanM1 cases fail at different depths: a plain cache where a list is expected, a list
  // whose first entry is not a MambaCache, and a list whose first entry fits but whose second is
  // no key-value cache.
  const Case cases[] = {
      {"tiny-jamba", 0, std::make_shared<KVCacheSimple>()},  // a Mamba layer
      {"tiny-jamba", 4, std::make_shared<MambaCache>()},     // the attention layer
      {"tiny-baichuan-m1", 1, std::make_shared<KVCacheSimple>()},
      {"tiny-baichuan-m1", 0,
       std::make_shared<CacheList>(
           KVCacheList{std::make_shared<KVCacheSimple>(), std::make_shared<KVCacheSimple>()})},
      {"tiny-baichuan-m1", 2,
       std::make_shared<CacheList>(
           KVCacheList{std::make_shared<MambaCache>(), std::make_shared<MambaCache>()})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " layer " + std::to_string(c.layer));
    auto model = loadTinyModel(c.folder);
    auto cache = model->newCache(std::nullopt);
    // A single layer's cache is swapped and the rest stay as the model made them, so the error can
    // be traced to that layer.
    cache[c.layer] = c.cache;
    EXPECT_THROW((*model)(mx::array({1, 2}, {1, 2}), cache), KVCacheError);
  }
}

// The configuration fuzz seed of both types' edges: every one of its faults is a typed refusal.
TEST(HybridConfigurationTest, TheEdgeSeedIsATypedRefusalForBothTypes) {
  const auto text = readText(std::filesystem::path(kSourceDir) /
                             "VantrelLLM/fuzz/corpus/ArchitectureConfigurations/"
                             "jamba-baichuan-edges.json");
  for (const char* type : {"jamba", "baichuan_m1"}) {
    SCOPED_TRACE(type);
    // The same text is passed under both type names, so each type's own decoding and checks have
    // to refuse it with ModelFactoryError; another exception type fails the test.
    EXPECT_THROW(LLMTypeRegistry::shared().createModel(text, type), ModelFactoryError);
  }
}

// Reads the tiny model's configuration and changes nothing but the tie flag, so the tied and
// untied cases below differ in that one respect.
BaichuanM1Configuration baichuan(bool tied) {
  auto c = json::decode<BaichuanM1Configuration>(
      readText(tinyFolder("tiny-baichuan-m1") / "config.json"));
  c.tieWordEmbeddings = tied;
  return c;
}

TEST(BaichuanM1SanitizeTest, AFloatHeadIsNormalisedAQuantizedOneIsNot) {
  BaichuanM1Model model(baichuan(false));
  // Rows are divided by their length: (3, 4, 0) has length 5 and becomes (0.6, 0.8, 0), and (0, 0,
  // 2) becomes (0, 0, 1). The bfloat16 type must survive. Its values between 0.5 and 1 lie about
  // 0.0039 apart, hence the wide tolerance.
  auto head = mx::astype(mx::array({3.0f, 4.0f, 0.0f, 0.0f, 0.0f, 2.0f}, {2, 3}), mx::bfloat16);
  auto sanitized = model.sanitize({{"lm_head.weight", head}});
  const auto& normed = sanitized.at("lm_head.weight");
  EXPECT_EQ(normed.dtype(), mx::bfloat16);
  EXPECT_LT(maxAbsDifference(normed, mx::array({0.6f, 0.8f, 0.0f, 0.0f, 0.0f, 1.0f}, {2, 3})),
            4e-3f);
  // A quantized head: its codes are not values to normalise.
  auto codes = mx::array({7u, 9u}, {2, 1}, mx::uint32);
  // With one column, normalising would turn the codes 7 and 9 into 1 and 1, so exact equality
  // shows that they were left alone.
  auto quantized = model.sanitize({{"lm_head.weight", codes},
                                   {"lm_head.scales", mx::ones({2, 1})},
                                   {"lm_head.biases", mx::zeros({2, 1})}});
  EXPECT_TRUE(mx::array_equal(quantized.at("lm_head.weight"), codes).item<bool>());
  // A tied model takes its output weights from the embedding, so a head in the checkpoint is
  // dropped.
  auto tied = BaichuanM1Model(baichuan(true)).sanitize({{"lm_head.weight", head}});
  EXPECT_FALSE(tied.contains("lm_head.weight"));
}

TEST(BaichuanM1ModelTest, SlidingLayersTakeTheirOwnHeadsAndBoundedCaches) {
  auto c = json::decode<BaichuanM1Configuration>(
      readText(tinyFolder("tiny-baichuan-m1-swa") / "config.json"));
  BaichuanM1Model model(c);
  // The two kinds split the same width differently: 8 heads of 4 in the sliding layer and 4 heads
  // of 8 in the full one, 32 in both. The third axis of convK matches the sliding layer's 4
  // key-value heads.
  const auto& sliding = *model.model->layers[0]->selfAttn;
  const auto& full = *model.model->layers[1]->selfAttn;
  EXPECT_TRUE(sliding.isSWA);
  EXPECT_EQ(sliding.numHeads, 8);
  EXPECT_EQ(sliding.numKVHeads, 4);
  EXPECT_EQ(sliding.headDim, 4);
  EXPECT_EQ(sliding.convK.shape(), (mx::Shape{1, 1, 4, 1, 2}));
  EXPECT_FALSE(full.isSWA);
  EXPECT_EQ(full.numHeads, 4);
  EXPECT_EQ(full.headDim, 8);
  EXPECT_FALSE(model.lmHead);
  auto caches = model.newCache(std::nullopt);
  ASSERT_EQ(caches.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const auto* list = dynamic_cast<const CacheList*>(caches[i].get());
    ASSERT_TRUE(list);
    EXPECT_TRUE(dynamic_cast<const MambaCache*>((*list)[0].get()));
    // Layers 0 and 2 slide and get a rotating cache; layer 1 attends to everything, so a rotating
    // cache would lose positions it needs.
    EXPECT_EQ(dynamic_cast<const RotatingKVCache*>((*list)[1].get()) != nullptr, i != 1) << i;
  }
  // kvHeads reports 2 for all three layers, although the sliding layer checked above has 4
  // key-value heads of its own.
  EXPECT_EQ(model.kvHeads(), std::vector<int>(3, 2));
}

}  // namespace
