// The state-space architectures beyond their golden logits (ArchitectureLogits_test): their
// configuration keys, the caches and key-value heads their patterns give, weight sanitizing,
// the expert routing, the typed errors of configurations and caches they cannot serve, and a
// long decode that must equal one forward.

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>

#include "VantrelCommon/cache/ArraysCache.h"
#include "VantrelCommon/cache/CacheList.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/QuantizedKVCache.h"
#include "VantrelCommon/cache/RotatingKVCache.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/models/FalconH1.h"
#include "VantrelLLM/models/GraniteMoeHybrid.h"
#include "VantrelLLM/models/Jamba.h"
#include "VantrelLLM/models/Mamba2.h"
#include "VantrelLLM/models/NemotronH.h"
#include "VantrelLLM/models/Qwen3Next.h"
#include "json/Decoder.h"
#include "support/CreationError.h"
#include "support/TinyDecoders.h"
#include "test-support/ArrayValues.h"

using namespace VantrelLLM;
using namespace llmtest;

namespace {

// The upper bound of a time-step limit that has no maximum. Infinity compares equal to itself, so
// the expected limits below can be checked with plain equality.
const float kInfinity = __builtin_inff();

// Builds a configuration from small fixed sizes plus extra, a fragment of JSON members without a
// leading comma. The base has no hybrid_override_pattern, so callers add it. A fragment may repeat
// a base key, as the failure tests do with n_groups and intermediate_size; they depend on the
// later value replacing the earlier one.
std::string nemotronH(const std::string& extra) {
  return R"({"vocab_size": 16, "hidden_size": 16, "num_hidden_layers": 5,
             "num_attention_heads": 4, "num_key_value_heads": 2, "mamba_num_heads": 4,
             "mamba_head_dim": 4, "ssm_state_size": 8, "conv_kernel": 3, "n_groups": 2,
             "intermediate_size": 24, "moe_intermediate_size": 8,
             "moe_shared_expert_intermediate_size": 8, "n_routed_experts": 4,
             "num_experts_per_tok": 2)" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

TEST(Mamba2ConfigurationTest, StateSizeAndTimeStepLimitDefaults) {
  // The object is left open, so that a case can close it or add a key first.
  const std::string base = R"({"num_heads": 4, "head_dim": 4, "vocab_size": 16,
      "hidden_size": 16, "state_size": 8, "num_hidden_layers": 1, "conv_kernel": 4)";
  auto c = json::decode<Mamba2Configuration>(base + "}");
  // Without ssm_state_size the value of state_size is taken; the next decode shows that an
  // explicit 32 wins over the 8.
  EXPECT_EQ(c.ssmStateSize, 8);
  EXPECT_EQ(c.modelType, "mamba2");
  EXPECT_EQ(json::decode<Mamba2Configuration>(base + R"(, "ssm_state_size": 32})").ssmStateSize,
            32);
  // The second argument fills in a missing maximum: {0.001} becomes (0.001, infinity), and an
  // empty list becomes (0, infinity). With two entries it is ignored, so {0.5, 2} is taken as it
  // stands.
  EXPECT_EQ(timeStepLimitOf({0.001f}, kInfinity), (TimeStepLimit{0.001f, kInfinity}));
  EXPECT_EQ(timeStepLimitOf({}, kInfinity), (TimeStepLimit{0.0f, kInfinity}));
  EXPECT_EQ(timeStepLimitOf({0.5f, 2.0f}, kInfinity), (TimeStepLimit{0.5f, 2.0f}));
}

TEST(Mamba2ModelTest, SanitizingTransposesConvolutionsOnceAndDropsATiedHead) {
  // Layer 0 has its kernel of 4 on the last axis, the PyTorch order; layer 1 already has it in the
  // middle, where MLX expects it. Mixing both in one map shows that the decision is made per
  // tensor and that a second pass over converted weights does no harm.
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
  // Tying is what makes the head redundant: the embedding matrix serves as the output projection,
  // so a stored lm_head.weight would have no parameter to go to.
  c.tieWordEmbeddings = true;
  auto sanitized = Mamba2Model(c).sanitize(weights);
  EXPECT_EQ(sanitized.at("backbone.layers.0.mixer.conv1d.weight").shape(), (mx::Shape{6, 4, 1}));
  EXPECT_EQ(sanitized.at("backbone.layers.1.mixer.conv1d.weight").shape(), (mx::Shape{6, 4, 1}));
  EXPECT_FALSE(sanitized.contains("lm_head.weight"));
}

// A pattern may be a string or an array whose strings are joined in order, and a limit may be a
// number or an array. Both spellings must end in the same fields.
TEST(NemotronHConfigurationTest, PatternAndTimeStepLimitsDecodeInTheirForms) {
  struct Case {
    std::string extra;
    std::string pattern;
    TimeStepLimit limit;
  };
  // In the array form the first entry is the minimum and the last one the maximum, so [0.001, 50]
  // gives (0.001, 50) and the single entry of [0.001] gives both ends. This differs from
  // timeStepLimitOf, which leaves the maximum of a one-entry list at its default. With plain
  // numbers the maximum comes from time_step_limit_max.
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

// creationError hands back the text of the failure. The first two checks compare the whole text,
// while the others search for a part of it, so that surrounding context may change.
TEST(NemotronHConfigurationTest, UnreadablePatternsLimitsAndRoutingAreTypedErrors) {
  EXPECT_EQ(creationError("nemotron_h", nemotronH(R"("hybrid_override_pattern": 3)")),
            "decoding: hybrid_override_pattern must be string or array of strings");
  // An empty limit array has no minimum to read.
  EXPECT_EQ(creationError("nemotron_h", nemotronH(R"("hybrid_override_pattern": "M",
                                                     "time_step_limit_min": [])")),
            "decoding: time_step_limit_min must not be empty");
  // The characters before the X are valid, so the failure must come from the block type itself and
  // name the character.
  EXPECT_NE(creationError("nemotron_h", nemotronH(R"("hybrid_override_pattern": "M*X")"))
                .find("Unknown NemotronH block type: X"),
            std::string::npos);
  // Keeping 3 groups out of 2 is impossible; the bound has to be checked before the router selects
  // groups.
  EXPECT_NE(creationError("nemotron_h", nemotronH(R"("hybrid_override_pattern": "E",
                                                     "n_group": 2, "topk_group": 3)"))
                .find("topk_group must be between 1 and n_group"),
            std::string::npos);
  EXPECT_NE(creationError("nemotron_h", nemotronH(R"("hybrid_override_pattern": "M-",
                                                     "intermediate_size": -1)"))
                .find("intermediate_size must be positive"),
            std::string::npos);
  // 2000000000 still fits a 32-bit int, whose largest value is 2147483647, but twice that does
  // not. Sizes derived from it must therefore be checked before they are used as array shapes.
  EXPECT_NE(creationError("mamba2", R"({"num_heads": 4, "head_dim": 4, "vocab_size": 16,
                "hidden_size": 16, "state_size": 2000000000, "num_hidden_layers": 1,
                "conv_kernel": 4})")
                .find("the state-space mixer's sizes are too large"),
            std::string::npos);
  // The base has 4 mamba heads, and 4 divided by 3 leaves a remainder, so the heads cannot be
  // shared out evenly among the groups.
  EXPECT_NE(creationError("nemotron_h", nemotronH(R"("hybrid_override_pattern": "M",
                                                     "n_groups": 3)"))
                .find("mamba heads must be a multiple of the groups"),
            std::string::npos);
}

// The pattern has five layers, but the feed-forward layers, "-" and "E", hold no state and get no
// cache. Cache positions therefore count the "M" and "*" layers alone: M, *, M become slots 0, 1
// and 2.
TEST(NemotronHModelTest, PatternGivesTheCachesAndKeyValueHeads) {
  auto model = std::dynamic_pointer_cast<NemotronHModel>(LLMTypeRegistry::shared().createModel(
      nemotronH(R"("hybrid_override_pattern": "M*M-E")"), "nemotron_h"));
  ASSERT_TRUE(model);
  EXPECT_EQ(model->backbone->layers.size(), 5u);
  // One entry per cache rather than per layer: 0 for a state-space layer, and num_key_value_heads,
  // here 2, for attention.
  EXPECT_EQ(model->kvHeads(), (std::vector<int>{0, 2, 0}));
  // These indices point into the cache list, not into the layers. The model needs them to find a
  // cache of the right kind when it makes its masks.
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
  // The pattern decides the number of layers here, not the num_hidden_layers of 5 in the base:
  // "M-" gives one cache, for its "M".
  EXPECT_EQ(mambaOnly->newCache(std::nullopt).size(), 1u);
  // The head width without "head_dim" is hidden / heads.
  EXPECT_EQ(model->backbone->layers[1]->attention->headDim, 4);
}

// The hybrids' caches without generation parameters: a MambaCache for each state-space layer
// ("M"), a growing KVCacheSimple for each attention layer ("A"), a CacheList of both for each
// FalconH1 layer ("C"); all empty and new on every call.
TEST(HybridModelCacheTest, MakeCacheGivesOneFreshCachePerLayer) {
  // Maps a cache to its letter. A list must hold exactly two caches, the state-space one first and
  // the attention one second, since the layer reads them by position. Whatever does not fit
  // becomes '?', which matches no expected letter and so shows up in the comparison of the
  // strings.
  auto kind = [](const KVCachePtr& cache) {
    if (auto* list = dynamic_cast<CacheList*>(cache.get())) {
      return list->caches().size() == 2 && dynamic_cast<MambaCache*>((*list)[0].get()) &&
                     dynamic_cast<KVCacheSimple*>((*list)[1].get())
                 ? 'C'
                 : '?';
    }
    if (dynamic_cast<MambaCache*>(cache.get())) return 'M';
    return dynamic_cast<KVCacheSimple*>(cache.get()) ? 'A' : '?';
  };
  // makeCache is called on the concrete model type, so each case brings its own cast; a cast to a
  // reference throws std::bad_cast when the factory built another type. The expected letters are
  // read from the layers of the loaded model, so the test follows the fixture's own layer pattern.
  const struct {
    const char* folder;
    std::function<KVCacheList(LanguageModel&)> make;
    std::function<std::string(LanguageModel&)> layers;
  } cases[] = {
      {"tiny-falcon-h1",
       [](LanguageModel& m) { return dynamic_cast<FalconH1Model&>(m).makeCache(); },
       [](LanguageModel& m) {
         return std::string(dynamic_cast<FalconH1Model&>(m).model->layers.size(), 'C');
       }},
      {"tiny-jamba", [](LanguageModel& m) { return dynamic_cast<JambaModel&>(m).makeCache(); },
       [](LanguageModel& m) {
         std::string pattern;
         for (const auto& layer : dynamic_cast<JambaModel&>(m).model->layers)
           pattern += layer->isAttn ? 'A' : 'M';
         return pattern;
       }},
      {"tiny-qwen3-next",
       [](LanguageModel& m) { return dynamic_cast<Qwen3NextModel&>(m).makeCache(); },
       [](LanguageModel& m) {
         std::string pattern;
         // The flag has the opposite sense to Jamba's isAttn: here true means the layer keeps
         // state-space style arrays instead of keys and values.
         for (const auto& layer : dynamic_cast<Qwen3NextModel&>(m).model->layers)
           pattern += layer->isLinear ? 'M' : 'A';
         return pattern;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto model = loadTinyModel(c.folder);
    ASSERT_TRUE(model);
    const auto expected = c.layers(*model);
    // Two calls in a row, to show that the caches are built anew. A shared cache would carry the
    // state of one generation into the next.
    const auto first = c.make(*model);
    const auto second = c.make(*model);
    std::string kinds;
    for (std::size_t i = 0; i < first.size(); ++i) {
      kinds += kind(first[i]);
      EXPECT_EQ(first[i]->offset(), 0) << i;
      // This compares pointers: the two lists must hold different objects, not merely equal ones.
      EXPECT_NE(first[i], second[i]) << i;
    }
    // Comparing whole strings checks the number of caches along with their kinds and order.
    EXPECT_EQ(kinds, expected);
  }
}

// Checkpoints store one matrix per expert, while the layer wants a single tensor with the experts
// on its first axis. In this pattern layer 4 is the expert layer and layer 3 the dense one.
TEST(NemotronHModelTest, SanitizingStacksExpertWeightsAndLeavesOtherLayers) {
  auto model = std::dynamic_pointer_cast<NemotronHModel>(LLMTypeRegistry::shared().createModel(
      nemotronH(R"("hybrid_override_pattern": "M*M-E")"), "nemotron_h"));
  Weights weights;
  for (int j = 0; j < 4; ++j) {
    const std::string p = "backbone.layers.4.mixer.experts." + std::to_string(j);
    // Each expert is filled with its own index, so a wrong stacking order can be seen in the
    // values and not just in the shape.
    weights.insert_or_assign(p + ".up_proj.weight", mx::full({8, 16}, float(j)));
    weights.insert_or_assign(p + ".down_proj.weight", mx::full({16, 8}, float(j)));
  }
  // The dense layer also has an up_proj, so the renaming must go by the experts prefix and not by
  // the projection's name alone.
  weights.insert_or_assign("backbone.layers.3.mixer.up_proj.weight", mx::zeros({24, 16}));
  auto sanitized = model->sanitize(weights);
  const auto& fc1 = sanitized.at("backbone.layers.4.mixer.switch_mlp.fc1.weight");
  EXPECT_EQ(fc1.shape(), (mx::Shape{4, 8, 16}));
  // One expert holds 8 x 16 = 128 values, so flat position 3 * 128 = 384 is the first value of
  // expert 3.
  EXPECT_EQ(mx::take(mx::reshape(fc1, {-1}), mx::array(3 * 128)).item<float>(), 3.0f);
  EXPECT_EQ(sanitized.at("backbone.layers.4.mixer.switch_mlp.fc2.weight").shape(),
            (mx::Shape{4, 16, 8}));
  EXPECT_FALSE(sanitized.contains("backbone.layers.4.mixer.experts.0.up_proj.weight"));
  EXPECT_TRUE(sanitized.contains("backbone.layers.3.mixer.up_proj.weight"));
}

// Of the model's own parameters, exactly the state-space decays and the routers' selection biases
// keep their type; a name that merely contains either part is kept too.
TEST(NemotronHModelTest, CastPredicateKeepsTheDecaysAndSelectionBiases) {
  auto model = std::dynamic_pointer_cast<NemotronHModel>(LLMTypeRegistry::shared().createModel(
      nemotronH(R"("hybrid_override_pattern": "M*M-E", "n_shared_experts": 1)"), "nemotron_h"));
  ASSERT_TRUE(model);
  // The predicate answers true for a parameter that may be converted to another type. The loop
  // gathers the names for which it answers false.
  const auto castable = model->castPredicate();
  ASSERT_TRUE(castable);
  std::set<std::string> kept;
  std::size_t names = 0;
  for (const auto& [name, _] : model->parameters().flattened()) {
    ++names;
    if (!castable(name)) kept.insert(name);
  }
  // The decays come from the two "M" layers, 0 and 2, and the selection bias from the router of
  // the "E" layer, 4.
  EXPECT_EQ(kept,
            (std::set<std::string>{"backbone.layers.0.mixer.A_log", "backbone.layers.2.mixer.A_log",
                                   "backbone.layers.4.mixer.gate.e_score_correction_bias"}));
  // Guards against a parameter walk that yields little more than the kept names: over 20 others
  // must have been seen and found castable.
  EXPECT_GT(names, kept.size() + 20);
  for (const char* name : {"A_log", "x.A_log_scale", "gate.e_score_correction_bias.extra"})
    EXPECT_FALSE(castable(name)) << name;
  // The match respects case, so a_log is castable, and neighbours of the kept parameters in the
  // same modules are castable too. An empty name contains neither part.
  for (const char* name : {"backbone.layers.0.mixer.D", "backbone.layers.0.mixer.dt_bias",
                           "backbone.layers.4.mixer.gate.weight", "lm_head.weight", "a_log", ""})
    EXPECT_TRUE(castable(name)) << name;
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
  // With 0.5 added, group 2 reaches 0.7 + 0.7 = 1.4 and group 3 reaches 1.1, both below the 1.61
  // of group 1. Inside group 1 the three biased scores are 0.80, 0.81 and 0.79, so expert 4 wins
  // by a narrow margin. The -0.4 keeps the smallest-two ranking of group 2 low.
  gate.eScoreCorrectionBias =
      mx::array({0.9f, 0.0f, 0.0f, 0.3f, 0.31f, 0.29f, 0.2f, 0.2f, -0.4f, 0.05f, 0.05f, 0.05f});
  auto [indices, weights] = gate(mx::zeros({1, 1, 4}));
  // The order in which the two experts come back is not part of the contract, so they are sorted
  // before the comparison.
  auto chosen = mx::sort(mx::reshape(indices, {-1}));
  EXPECT_TRUE(mx::array_equal(chosen, mx::array({0, 4}, mx::uint32)).item<bool>() ||
              mx::array_equal(chosen, mx::array({0, 4})).item<bool>());
  // The weights are the unbiased scores, normalized and scaled: 0.5 / 1.0 · 2.5 each.
  EXPECT_NEAR(mx::max(weights).item<float>(), 1.25f, 1e-6f);
  // With the maximum checked above, this shows that both weights are 1.25. Had the selection bias
  // leaked into them, experts 0 and 4 would have different weights.
  EXPECT_NEAR(mx::min(weights).item<float>(), 1.25f, 1e-6f);
}

// A cache list comes from the caller, so a slot of the wrong kind must end in KVCacheError rather
// than in a bad cast. The test needs fixtures whose first cache belongs to a state-space layer.
TEST(StateSpaceCacheTest, ACacheOfAnotherKindIsATypedError) {
  for (const char* folder : {"tiny-mamba2", "tiny-nemotron-h", "tiny-granitemoehybrid"}) {
    SCOPED_TRACE(folder);
    auto model = loadTinyModel(folder);
    auto cache = model->newCache(std::nullopt);
    cache[0] = std::make_shared<KVCacheSimple>();
    EXPECT_THROW((*model)(mx::array({1, 2}, {1, 2}), cache), KVCacheError);
  }
}

// Decoding with a cache must give the same logits as one pass over the full sequence. 300 single
// steps are enough for a small error in the carried convolution or state-space state to add up and
// become visible.
TEST(StateSpaceDecodeTest, PrefillThenThreeHundredStepsEqualsOneForward) {
  // A fixed seed keeps the tokens, and with them the measured difference, the same from run to
  // run.
  mx::random::seed(38);
  auto tokens = mx::random::randint(0, 64, {1, 310}, mx::int32);
  for (const char* folder : {"tiny-mamba2", "tiny-nemotron-h-moe", "tiny-falcon-h1"}) {
    SCOPED_TRACE(folder);
    auto model = loadTinyModel(folder);
    auto whole = (*model)(tokens, std::nullopt);
    auto cache = model->newCache(std::nullopt);
    // The prompt of 10 tokens fills the cache; the loop then feeds positions 10 to 309 one at a
    // time, in order, because each step continues from the state left by the one before.
    auto logits = (*model)(mx::slice(tokens, {0, 0}, {1, 10}), cache);
    std::vector<mx::array> rows = {logits};
    for (int i = 10; i < 310; ++i) {
      rows.push_back((*model)(mx::slice(tokens, {0, i}, {1, i + 1}), cache));
      // MLX is lazy, so without this the graph of all 300 steps would stay unevaluated until the
      // comparison. Evaluating every 50 steps keeps it short.
      if (i % 50 == 0) mx::eval(rows.back());
    }
    // Joined along the sequence axis, the 10 prompt positions and the 300 steps line up with the
    // 310 positions of the whole pass. The tolerance leaves room for float32 rounding, which
    // differs between the two paths.
    EXPECT_LT(maxAbsDifference(mx::concatenate(rows, 1), whole), 2e-4f);
  }
}

// The smallest consistent mixer: one head of size 2 equals the inner width of 2. As with
// nemotronH, extra is a fragment without a leading comma and may repeat a base key to override it.
std::string falconH1(const std::string& extra = "") {
  return R"({"hidden_size": 16, "intermediate_size": 24, "num_hidden_layers": 2,
             "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 4,
             "vocab_size": 16, "mamba_d_ssm": 2, "mamba_n_heads": 1, "mamba_d_head": 2,
             "mamba_n_groups": 1, "mamba_d_state": 1, "mamba_d_conv": 2)" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

// Gives null when the registry builds another type, so callers that depend on the type assert the
// result first.
std::shared_ptr<FalconH1Model> makeFalconH1(const std::string& extra = "") {
  return std::dynamic_pointer_cast<FalconH1Model>(
      LLMTypeRegistry::shared().createModel(falconH1(extra), "falcon_h1"));
}

// Also used on expert indices, which are then compared as floats; such small integers are exact in
// float32.
std::vector<float> values(const mx::array& a) {
  return test_support::floatValues(a);
}

TEST(FalconH1ConfigurationTest, AnEmptyObjectTakesEveryDefault) {
  auto c = json::decode<FalconH1Configuration>("{}");
  EXPECT_EQ(c.modelType, "falcon_h1");
  EXPECT_FALSE(c.intermediateSize);
  EXPECT_FALSE(c.ropeScaling);
  // With no intermediate_size the width falls back to four times 4096, which is 16384. The field
  // itself stays empty, so the fallback lives in the method and not in the decoded value.
  EXPECT_EQ(c.feedForwardWidth(), 4 * 4096);
  EXPECT_EQ(c.ssmMultipliers.size(), 5u);
  EXPECT_EQ(json::decode<FalconH1Configuration>(R"({"rope_scaling": 2.0})").ropeScaling, 2.0f);
}

TEST(FalconH1ConfigurationTest, MultipliersAndMixerSizesItCannotServeAreTypedErrors) {
  struct Case {
    std::string extra;
    std::string message;
  };
  // Each case breaks one rule. An inner width of 4 does not equal 1 head x 2. The last case keeps
  // 2 heads x 1 equal to the inner width of 2, so that the size check passes and the group check,
  // 2 heads over 3 groups, is the one that fails.
  const Case cases[] = {
      {R"("mlp_multipliers": [1.0])", "mlp_multipliers needs 2 entries"},
      {R"("ssm_multipliers": [1, 1, 1, 1])", "ssm_multipliers needs 5 entries"},
      {R"("mamba_d_ssm": 4)", "mamba heads x head size must equal the inner width"},
      {R"("mamba_n_heads": 2, "mamba_d_head": 1, "mamba_n_groups": 3, "mamba_d_ssm": 2)",
       "mamba heads must be a multiple of the groups"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    // The full text is printed on failure, since the search result alone would not tell which
    // error came instead.
    EXPECT_NE(creationError("falcon_h1", falconH1(c.extra)).find(c.message), std::string::npos)
        << creationError("falcon_h1", falconH1(c.extra));
  }
}

TEST(FalconH1SanitizeTest, MultipliersFoldIntoWeightsAndTheBiasesOfScaledOutputs) {
  // D 2, G 1, N 1, Hm 1: in_proj has 7 rows, scaled by ssm_in_multiplier · (a, a, b, b, c, d,
  // e); its bias by the muP vector alone (the input, not the output, takes ssm_in_multiplier).
  auto model = makeFalconH1(R"("ssm_multipliers": [2, 3, 5, 7, 11], "ssm_in_multiplier": 0.5,
      "attention_in_multiplier": 4, "attention_out_multiplier": 0.25, "ssm_out_multiplier": 8,
      "mlp_multipliers": [3, 0.5], "embedding_multiplier": 2, "lm_head_multiplier": 6)");
  ASSERT_TRUE(model);
  // The vector has one factor per output row of in_proj: 2 rows for a, 2 for b and one each for c,
  // d and e, which makes 7.
  EXPECT_EQ(values(makeMupVector(model->configuration)),
            (std::vector<float>{2, 2, 3, 3, 5, 7, 11}));
  const std::string p = "model.layers.0.";
  // Every weight is 1, so a value after sanitizing is the product of the multipliers folded into
  // it. The conv1d weight is in the unconverted order, kernel last, which marks the checkpoint as
  // not yet folded.
  Weights w = {{p + "mamba.conv1d.weight", mx::ones({6, 1, 2})},
               {p + "mamba.in_proj.weight", mx::ones({7, 16})},
               {p + "mamba.in_proj.bias", mx::ones({7})},
               {p + "mamba.out_proj.weight", mx::ones({16, 2})},
               {p + "mamba.out_proj.bias", mx::ones({16})},
               {p + "self_attn.k_proj.weight", mx::ones({8, 16})},
               {p + "self_attn.k_proj.bias", mx::ones({8})},
               {p + "self_attn.o_proj.weight", mx::ones({16, 16})},
               {p + "self_attn.o_proj.bias", mx::ones({16})},
               {p + "feed_forward.gate_proj.weight", mx::ones({24, 16})},
               {p + "feed_forward.gate_proj.bias", mx::ones({24})},
               {p + "feed_forward.down_proj.bias", mx::ones({16})},
               {p + "feed_forward.up_proj.weight", mx::ones({24, 16})},
               {"model.embed_tokens.weight", mx::ones({16, 16})},
               {"lm_head.weight", mx::ones({16, 16})}};
  auto s = model->sanitize(w, {});
  auto first = [&](const std::string& key) { return values(s.at(key))[0]; };
  // One column is enough, as the factors vary by row: 0.5 x (2, 2, 3, 3, 5, 7, 11).
  EXPECT_EQ(values(mx::slice(s.at(p + "mamba.in_proj.weight"), {0, 0}, {7, 1})),
            (std::vector<float>{1, 1, 1.5, 1.5, 2.5, 3.5, 5.5}));
  EXPECT_EQ(values(s.at(p + "mamba.in_proj.bias")), (std::vector<float>{2, 2, 3, 3, 5, 7, 11}));
  // A factor on a layer's output scales W x + b as a whole, so weight and bias both take the 8.
  EXPECT_EQ(first(p + "mamba.out_proj.weight"), 8.0f);
  EXPECT_EQ(first(p + "mamba.out_proj.bias"), 8.0f);
  // A factor on the input reaches the weight alone, since W (4 x) + b = (4 W) x + b. The bias must
  // stay 1.
  EXPECT_EQ(first(p + "self_attn.k_proj.weight"), 4.0f);
  EXPECT_EQ(first(p + "self_attn.k_proj.bias"), 1.0f);
  EXPECT_EQ(first(p + "self_attn.o_proj.weight"), 0.25f);
  EXPECT_EQ(first(p + "self_attn.o_proj.bias"), 0.25f);
  // The first mlp multiplier acts on the output of gate_proj, hence on its bias as well, and the
  // second on the output of down_proj. up_proj takes neither, or the product of the two branches
  // would be scaled twice.
  EXPECT_EQ(first(p + "feed_forward.gate_proj.weight"), 3.0f);
  EXPECT_EQ(first(p + "feed_forward.gate_proj.bias"), 3.0f);
  EXPECT_EQ(first(p + "feed_forward.down_proj.bias"), 0.5f);
  EXPECT_EQ(first(p + "feed_forward.up_proj.weight"), 1.0f);
  EXPECT_EQ(first("model.embed_tokens.weight"), 2.0f);
  EXPECT_EQ(first("lm_head.weight"), 6.0f);
  EXPECT_EQ(s.at(p + "mamba.conv1d.weight").shape(), (mx::Shape{6, 2, 1}));

  // The conversion's marker stops the folding; another value or key does not.
  const WeightsMetadata marker = {{"vantrel.falcon_h1.scaling", "attention_qkv_runtime_key_v1"}};
  // The metadata the model writes when it is converted must be exactly what sanitize looks for;
  // otherwise a saved conversion would be scaled again when it is loaded.
  EXPECT_EQ(model->modelConversionMetadata(),
            (std::map<std::string, std::string>(marker.begin(), marker.end())));
  // The same weights with the marker keep their value of 1 instead of becoming 8, although their
  // conv1d is still in the unconverted order: the marker outranks the layout.
  EXPECT_EQ(values(model->sanitize(w, marker).at(p + "mamba.out_proj.weight"))[0], 1.0f);
  for (const WeightsMetadata& other :
       {WeightsMetadata{{"vantrel.falcon_h1.scaling", "other"}},
        WeightsMetadata{{"other", "attention_qkv_runtime_key_v1"}}}) {
    EXPECT_EQ(values(model->sanitize(w, other).at(p + "mamba.out_proj.weight"))[0], 8.0f);
  }
  // A checkpoint already in the layer's layout is taken as folded.
  EXPECT_EQ(values(model->sanitize(s, {}).at(p + "mamba.out_proj.weight"))[0], 8.0f);
  // Without the probe the layout cannot be told.
  w.erase(p + "mamba.conv1d.weight");
  // Guessing would either scale the weights twice or leave them unscaled, and both would load
  // without complaint and give wrong logits, so sanitize throws.
  EXPECT_THROW(model->sanitize(w, {}), nn::UpdateError);
}

TEST(FalconH1ModelTest, TheTextEntryGivesEveryPositionsLogits) {
  auto model = loadTinyModel("tiny-falcon-h1");
  auto tokens = mx::array({1, 7, 42, 3, 63}, {1, 5});
  auto output = (*model)(LMInput::Text(tokens), model->newCache(std::nullopt), std::nullopt);
  EXPECT_EQ(output.logits.shape(), (mx::Shape{1, 5, 64}));
  auto& falcon = dynamic_cast<FalconH1Model&>(*model);
  // The third argument limits the logits to that many last positions. A count of 9 for 5 tokens is
  // cut to 5 rather than starting the slice before the sequence.
  EXPECT_EQ(falcon(tokens, std::nullopt, 1).shape(), (mx::Shape{1, 1, 64}));
  EXPECT_EQ(falcon(tokens, std::nullopt, 9).shape(), (mx::Shape{1, 5, 64}));
  // The last two of five positions are 3 and 4. The short result is computed without a cache and
  // the full one with a fresh cache, hence a tolerance instead of equality.
  EXPECT_LT(maxAbsDifference(falcon(tokens, std::nullopt, 2),
                             mx::slice(output.logits, {0, 3, 0}, {1, 5, 64})),
            1e-5f);
}

TEST(FalconH1ModelTest, CachesFollowTheGenerationParameters) {
  auto model = makeFalconH1();
  // Checks that each layer's entry pairs a MambaCache with an attention cache, and returns the
  // attention caches, one per layer. The parameters affect that second half; the state-space half
  // has the same kind throughout.
  auto leaves = [&](const std::optional<GenerateParameters>& parameters) {
    std::vector<KVCachePtr> attention;
    for (const auto& entry : model->newCache(parameters)) {
      auto list = std::dynamic_pointer_cast<CacheList>(entry);
      EXPECT_TRUE(list && std::dynamic_pointer_cast<MambaCache>((*list)[0]));
      attention.push_back((*list)[1]);
    }
    EXPECT_EQ(attention.size(), 2u);
    EXPECT_NE(attention[0], attention[1]);
    return attention;
  };
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(leaves(std::nullopt)[0]));
  GenerateParameters capacity;
  // A size limit replaces the growing cache by one that reuses its slots once it is full.
  capacity.maxKVSize = 1024;
  EXPECT_TRUE(std::dynamic_pointer_cast<RotatingKVCache>(leaves(capacity)[1]));
  GenerateParameters quantized;
  // With no start given, the cache is quantized from the first token. The group size of 64 checked
  // below is the default, as only the bits are set.
  quantized.kvBits = 4;
  auto q = std::dynamic_pointer_cast<QuantizedKVCache>(leaves(quantized)[0]);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->bits(), 4);
  EXPECT_EQ(q->groupSize(), 64);
  // A later start means plain storage at first: the new cache is empty and so has not reached 128
  // tokens.
  quantized.quantizedKVStart = 128;
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(leaves(quantized)[0]));
}

TEST(FalconH1ModelTest, CachesOfAnotherKindAreATypedError) {
  auto model = loadTinyModel("tiny-falcon-h1");
  auto tokens = mx::array({1, 2}, {1, 2});
  // These are bare attention caches where the layer expects a CacheList.
  KVCacheList plain = {std::make_shared<KVCacheSimple>(), std::make_shared<KVCacheSimple>()};
  EXPECT_THROW((*model)(tokens, plain), KVCacheError);
  auto cache = model->newCache(std::nullopt);
  // Here the outer type and the size are right, but the first member is not a MambaCache. Only the
  // second layer's entry is wrong, so checking the first one alone would miss it.
  cache[1] = std::make_shared<CacheList>(
      KVCacheList{std::make_shared<KVCacheSimple>(), std::make_shared<KVCacheSimple>()});
  EXPECT_THROW((*model)(tokens, cache), KVCacheError);
}

// A configuration with dense feed-forward layers, since it has no expert keys. layer_types is left
// out, so callers must give it in extra.
std::string granite(const std::string& extra) {
  return R"({"vocab_size": 16, "hidden_size": 16, "intermediate_size": 8,
             "num_hidden_layers": 2, "max_position_embeddings": 64, "num_attention_heads": 8,
             "num_key_value_heads": 8, "attention_bias": false, "embedding_multiplier": 12,
             "attention_multiplier": 0.015625, "logits_scaling": 8, "residual_multiplier": 0.5,
             "rms_norm_eps": 1e-5, "rope_theta": 10000, "mamba_n_heads": 2, "mamba_d_head": 4,
             "mamba_d_state": 4, "mamba_d_conv": 3, "mamba_n_groups": 1)" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

TEST(GraniteMoeHybridTest, LayerTypesGiveLayersCachesAndKeyValueHeads) {
  auto model =
      std::dynamic_pointer_cast<GraniteMoeHybridModel>(LLMTypeRegistry::shared().createModel(
          granite(R"("layer_types": ["mamba", "attention"])"), "granitemoehybrid"));
  ASSERT_TRUE(model);
  // Unlike the feed-forward layers of NemotronH, both layer types here hold state, so there is one
  // entry per layer: 0 for mamba and 8 for attention.
  EXPECT_EQ(model->kvHeads(), (std::vector<int>{0, 8}));
  auto caches = model->newCache(std::nullopt);
  ASSERT_EQ(caches.size(), 2u);
  EXPECT_TRUE(std::dynamic_pointer_cast<MambaCache>(caches[0]));
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(caches[1]));
  // The scale is attention_multiplier itself, not the usual inverse square root of the head width,
  // which would be about 0.707 for 16 / 8 = 2. The value is 1/64, exact in binary, so equality is
  // sound.
  EXPECT_EQ(model->model->layers[1]->selfAttn->scale, 0.015625f);
  EXPECT_TRUE(model->model->layers[0]->mlp);
}

TEST(GraniteMoeHybridTest, TimeStepLimitsAndConfigurationFailures) {
  // Here extra follows a member already written, so a fragment has to start with its own comma.
  auto limit = [](const std::string& extra) {
    return json::decode<GraniteMoeHybridConfiguration>(
               granite(R"("layer_types": ["mamba"])" + extra))
        .timeStepLimit();
  };
  EXPECT_EQ(limit(""), (TimeStepLimit{0.001f, 100.0f}));
  // An empty array counts as an absent key, whereas NemotronH rejects one. A single entry is both
  // minimum and maximum, so [0.5] gives (0.5, 0.5).
  EXPECT_EQ(limit(R"(, "time_step_limit": [])"), (TimeStepLimit{0.001f, 100.0f}));
  EXPECT_EQ(limit(R"(, "time_step_limit": [0.5])"), (TimeStepLimit{0.5f, 0.5f}));
  EXPECT_EQ(limit(R"(, "time_step_limit": [0.0, 1.0e9])"), (TimeStepLimit{0.0f, 1.0e9f}));
  struct Case {
    std::string extra;
    std::string message;
  };
  // The null replaces the base's mamba_n_heads and leaves the optional value empty. A
  // num_local_experts of 4 turns the expert layers on, which then need both num_experts_per_tok
  // and shared_intermediate_size; the last two cases leave out one of them each.
  const Case cases[] = {
      {R"("layer_types": ["mamba", "conv"])", "Unknown layer type: conv"},
      {R"("layer_types": ["mamba"], "mamba_n_heads": null)",
       "GraniteMoeHybridMamba2Mixer requires Mamba parameters in the configuration"},
      {R"("layer_types": ["attention"], "num_local_experts": 4, "shared_intermediate_size": 8)",
       "GraniteMoeHybridMoE requires MoE parameters in the configuration"},
      {R"("layer_types": ["attention"], "num_local_experts": 4, "num_experts_per_tok": 2)",
       "GraniteMoeHybridSharedMLP requires shared_intermediate_size when MoE is enabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    EXPECT_NE(creationError("granitemoehybrid", granite(c.extra)).find(c.message),
              std::string::npos);
  }
}

TEST(GraniteMoeHybridTest, TheRouterSoftmaxesTheChosenLogits) {
  GraniteMoeHybridTopKGating gate(4, 4, 2);
  // With the identity as weight the router's logits are the input itself, so the expected choice
  // can be read off the test data: experts 1 and 2, with logits 3 and 2.
  gate.layer->weight = mx::eye(4);
  // One row and then two equal rows, to show that the choice and the softmax are made per row.
  for (const auto& x : {mx::array({1.0f, 3.0f, 2.0f, 0.0f}, {1, 4}),
                        mx::array({1.0f, 3.0f, 2.0f, 0.0f, 1.0f, 3.0f, 2.0f, 0.0f}, {2, 4})}) {
    auto [indices, gates] = gate(x);
    auto i = values(indices);
    auto g = values(gates);
    for (std::size_t row = 0; row < i.size() / 2; ++row) {
      // The two chosen experts may come in either order, so the slot of expert 1 is looked up. The
      // row's slots are 2 * row and 2 * row + 1, whose sum is 4 * row + 1, and subtracting one
      // gives the other: in row 1, 5 - 2 = 3.
      const std::size_t first = i[2 * row] == 1.0f ? 2 * row : 2 * row + 1;
      const std::size_t second = 4 * row + 1 - first;
      EXPECT_EQ(i[first], 1.0f);
      EXPECT_EQ(i[second], 2.0f);
      // The softmax runs over the two chosen logits alone: e^3 / (e^3 + e^2) = 0.731, and 0.269
      // for the other. Over all four logits the first would be about 0.644.
      EXPECT_NEAR(g[first], 0.731f, 1e-3f);
      EXPECT_NEAR(g[second], 0.269f, 1e-3f);
    }
  }
}

TEST(GraniteMoeHybridTest, SanitizingSplitsTheDenseSharedProjections) {
  auto model =
      std::dynamic_pointer_cast<GraniteMoeHybridModel>(LLMTypeRegistry::shared().createModel(
          granite(R"("layer_types": ["mamba", "attention"])"), "granitemoehybrid"));
  // Counting values make the halves recognisable. The fused matrix has 2 x 8 rows of 16 values;
  // rows 0 to 7 become gate_proj and rows 8 to 15 up_proj, which therefore starts at 8 * 16 = 128.
  auto fused = mx::reshape(mx::arange(16 * 16, mx::float32), {16, 16});
  Weights w = {{"model.layers.0.shared_mlp.input_linear.weight", fused},
               {"model.layers.0.shared_mlp.output_linear.weight", mx::zeros({16, 8})},
               {"lm_head.weight", mx::zeros({16, 16})}};
  auto s = model->sanitize(w);
  // The configuration does not mention tying, so this relies on tied embeddings being the default.
  EXPECT_FALSE(s.contains("lm_head.weight"));
  // The fused key must go as well, because the dense layer has no parameter of that name.
  EXPECT_FALSE(s.contains("model.layers.0.shared_mlp.input_linear.weight"));
  EXPECT_EQ(values(s.at("model.layers.0.mlp.gate_proj.weight"))[0], 0.0f);
  EXPECT_EQ(values(s.at("model.layers.0.mlp.up_proj.weight"))[0], 128.0f);
  EXPECT_EQ(s.at("model.layers.0.mlp.down_proj.weight").shape(), (mx::Shape{16, 8}));
  // Already in the layer tree's layout: unchanged.
  auto again = model->sanitize(s);
  EXPECT_EQ(again.size(), s.size());
}

}  // namespace
