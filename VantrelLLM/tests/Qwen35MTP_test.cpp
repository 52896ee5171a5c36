/*
 * Checks the drafter head from configuration to generated tokens, on models tiny enough to build
 * with random parameters in each test. The first tests cover registration and which configurations
 * are accepted, then the parameter tree and loading from a checkpoint on disk. The next ones drive
 * the draft state directly, in the order it needs: makeState, prepareDrafterState, draftBlock,
 * commitDrafterState, with the cache offsets and nextPosition checked along the way. The last test
 * runs the complete speculative iterator against plain greedy decoding. The drafter type registry
 * is shared by the process, so the test that expects it to be empty has to run first.
 */
#include "VantrelLLM/models/Qwen35MTP.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/generate/iterators/MTPDrafterFactory.h"
#include "VantrelCommon/generate/iterators/MTPSpeculativeTokenIterator.h"
#include "VantrelCommon/generate/iterators/TokenIterator.h"
#include "VantrelCommon/generate/sampling/LogitSampler.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/load/TokenizerLoader.h"
#include "VantrelCommon/load/tests/support/TemporaryDirectory.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/models/Qwen35Text.h"
#include "VantrelLLM/models/Qwen35TextMTPRegistration.h"
#include "json/Decoder.h"
#include "support/RandomParameters.h"
#include "test-support/ArrayValues.h"

namespace VantrelLLM {
namespace {

namespace mx = mlx::core;

// Both constants repeat vocab_size and hidden_size of the tiny configuration and must change with
// them: prompts draw their ids below kVocabulary, and the made-up hidden states are kHidden wide.
constexpr int kVocabulary = 64;
constexpr int kHidden = 32;

// Four layers, attention every second; `extra` adds keys (a leading comma included).
std::string tinyConfiguration(const std::string& modelType, const std::string& extra = "") {
  // extra comes last, so a key it repeats overrides the one before it. With ", \"hidden_size\":
  // 16" appended the decoded width is 16, not 32.
  return R"({"model_type": ")" + modelType +
         R"(", "hidden_size": 32, "num_hidden_layers": 4, "intermediate_size": 48,
    "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 8,
    "linear_num_value_heads": 4, "linear_num_key_heads": 2, "linear_key_head_dim": 8,
    "linear_value_head_dim": 8, "linear_conv_kernel_dim": 4, "vocab_size": 64,
    "full_attention_interval": 2, "rms_norm_eps": 1e-6, "rope_theta": 10000,
    "partial_rotary_factor": 0.5, "mtp_num_hidden_layers": 1)" +
         extra + "}";
}

Qwen35TextConfiguration decodedText(const std::string& configuration) {
  return json::decode<Qwen35TextConfiguration>(configuration, {.allowJSON5 = true});
}

// The type name is both written into the configuration and used as the registry key. The same seed
// rebuilds the same parameters, so a test can rely on a repeatable target.
std::shared_ptr<LanguageModel> tinyTarget(const std::string& modelType, std::uint64_t seed) {
  auto model = LLMTypeRegistry::shared().createModel(tinyConfiguration(modelType), modelType);
  test_support::randomizeParameters(*model, seed, 0.3f);
  model->train(false);
  return model;
}

std::shared_ptr<Qwen35MTPDraftModel> tinyDrafter(std::uint64_t seed,
                                                 const std::string& extra = "") {
  // Builds the head directly, without the drafter registry, so tests using it do not depend on
  // registration. The false says that the norms are not preconverted.
  auto drafter = std::make_shared<Qwen35MTPDraftModel>(
      decodedText(tinyConfiguration("qwen3_5_text", extra)), false);
  test_support::randomizeParameters(*drafter, seed, 0.3f);
  drafter->train(false);
  return drafter;
}

void setParameter(nn::Module& module, const std::string& key, const mx::array& value) {
  // unflattened turns the dotted key into a nested tree holding this one value, and update leaves
  // parameters outside that tree as they are.
  module.update(nn::ModuleParameters::unflattened(
      std::vector<std::pair<std::string, mx::array>>{{key, value}}));
}

// Every projection that writes into the residual stream set to zero: each position's hidden
// state is the final norm of its own token's embedding, so the next token depends on the last
// token only.
void zeroResidualWrites(nn::Module& module) {
  for (const auto& [key, value] : module.parameters().flattened()) {
    // The suffixes cover full attention, linear attention and the feed-forward block. Matching the
    // end of the key makes this work at any depth, so it serves the text model, the wrapper and
    // the head alike.
    if (key.ends_with("o_proj.weight") || key.ends_with("out_proj.weight") ||
        key.ends_with("down_proj.weight")) {
      setParameter(module, key, mx::zeros(value.shape(), value.dtype()));
    }
  }
}

// Temperature 0 makes sampling pick the largest logit, which lets two runs be compared token by
// token.
GenerateParameters greedy(int tokens) {
  GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = tokens;
  return parameters;
}

mx::array prompt(int n, std::uint64_t seed) {
  // The upper bound of randint is exclusive, so ids run from 0 to 63 and are valid for the
  // embedding. The explicit key keeps the prompt independent of the global random state.
  return mx::random::randint(0, kVocabulary, {n}, mx::int32, mx::random::key(seed));
}

// The reference for the speculative run: the target alone, one token at a time, until the iterator
// reports its end at count tokens.
std::vector<std::int64_t> plainGreedy(const std::shared_ptr<LanguageModel>& target,
                                      const mx::array& tokens, int count) {
  TokenIterator iterator(tokens, target, std::nullopt, greedy(count));
  std::vector<std::int64_t> out;
  while (auto token = iterator.next()) out.push_back(*token);
  return out;
}

struct Speculation {
  std::vector<std::int64_t> tokens;
  int proposed = 0;
  int accepted = 0;
  bool passthrough = false;
};

Speculation speculate(const std::shared_ptr<LanguageModel>& target,
                      const std::shared_ptr<MTPDrafterModel>& drafter, const mx::array& tokens,
                      int count, int blockSize) {
  MTPSpeculativeTokenIterator iterator(LMInput(tokens), target, drafter, std::nullopt,
                                       greedy(count), blockSize);
  Speculation out;
  while (auto token = iterator.next()) out.tokens.push_back(*token);
  // The counters are read after the loop has drained the iterator, so they cover the whole run.
  out.proposed = iterator.proposedCount();
  out.accepted = iterator.acceptedCount();
  out.passthrough = iterator.isPassthrough();
  return out;
}

class NoTokenizer final : public TokenizerLoader {
 public:
  // Passed to the drafter factory to prove that loading never asks for a tokenizer. ADD_FAILURE
  // does not stop the test, so a call is reported and the load goes on with a null tokenizer.
  std::shared_ptr<const Tokenizer> load(const std::filesystem::path&) const override {
    ADD_FAILURE() << "a drafter loads no tokenizer";
    return nullptr;
  }
};

// One offset per head layer, so comparing with a one-element vector also checks the number of
// layers.
std::vector<int> cacheOffsets(const MTPDrafterState& state) {
  std::vector<int> offsets;
  for (const auto& c : state.cache) offsets.push_back(c->offset());
  return offsets;
}

float maxDifference(const mx::array& a, const mx::array& b) {
  // item evaluates the lazy graph, so the forward passes behind both arrays actually run here.
  return mx::max(mx::abs(a - b)).item<float>();
}

// First in the file: the shared registry is untouched by the tests before it.
TEST(Qwen35MTPRegistrationTest, DraftersExistOnlyAfterRegistration) {
  // GoogleTest runs the tests of a file in the order they are defined unless told to shuffle. The
  // later tests that need the registry call registerDrafters themselves, so they also work when
  // run alone.
  auto& registry = MTPDrafterTypeRegistry::shared();
  const std::vector<std::string> types = {"qwen3_5_text", "qwen3_5_mtp", "qwen3_5", "qwen3_5_moe"};
  for (const auto& type : types) EXPECT_FALSE(registry.contains(type)) << type;

  Qwen35TextMTPRegistration::registerDrafters();
  for (const auto& type : types) EXPECT_TRUE(registry.contains(type)) << type;
  struct Case {
    std::string type;
    // Whether the type's norms are stored ready for use. The loading test below shows the effect:
    // norms that are not preconverted are shifted by one.
    bool preconverted;
  };
  for (const Case& c : {Case{"qwen3_5_text", false}, Case{"qwen3_5_mtp", true},
                        Case{"qwen3_5", false}, Case{"qwen3_5_moe", false}}) {
    // The cast gives null for a model of another class, which the assertion turns into a failure
    // naming the type.
    auto drafter = std::dynamic_pointer_cast<Qwen35MTPDraftModel>(
        registry.createModel(tinyConfiguration(c.type), c.type));
    ASSERT_TRUE(drafter) << c.type;
    EXPECT_EQ(drafter->preconvertedNorms(), c.preconverted) << c.type;
    EXPECT_EQ(drafter->configuration().hiddenSize, kHidden) << c.type;
  }
  // A nested text configuration is read for the wrapper types.
  auto nested = std::dynamic_pointer_cast<Qwen35MTPDraftModel>(
      registry.createModel(R"({"model_type": "qwen3_5", "vision_config": {}, "text_config": )" +
                               tinyConfiguration("qwen3_5_text", R"(, "hidden_size": 16)") + "}",
                           "qwen3_5"));
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->configuration().hiddenSize, 16);
  // A multimodal configuration gets no drafter from these entries.
  try {
    // One key inside vision_config is enough for a refusal, and it is reported as an unsupported
    // type, not as a broken configuration.
    registry.createModel(tinyConfiguration("qwen3_5", R"(, "vision_config": {"depth": 2})"),
                         "qwen3_5");
    ADD_FAILURE() << "a multimodal configuration got a drafter";
  } catch (const ModelFactoryError& error) {
    EXPECT_EQ(error.kind(), ModelFactoryError::Kind::unsupportedModelType);
  }
  // Registering again keeps every type served.
  Qwen35TextMTPRegistration::registerDrafters();
  for (const auto& type : types) {
    EXPECT_TRUE(registry.createModel(tinyConfiguration(type), type)) << type;
  }
}

// The matcher says no in a single situation: vision_config is an object with at least one key. A
// missing key, null, an array, a root that is not an object and unreadable text all count as text
// only.
TEST(Qwen35MTPRegistrationTest, TextOnlyMatcher) {
  struct Case {
    const char* configuration;
    bool textOnly;
  };
  for (const Case& c :
       {Case{R"({"vision_config": {}})", true}, Case{R"({"vision_config": {"depth": 1}})", false},
        Case{R"({"vision_config": null})", true}, Case{R"({"vision_config": [1]})", true},
        Case{R"({})", true}, Case{R"([1, 2])", true}, Case{"not json", true},
        // Plain JSON only: a JSON5 comment makes the data unreadable, so it
        // matches.
        Case{"{// c\n\"vision_config\": {\"depth\": 1}}", true}}) {
    EXPECT_EQ(Qwen35TextMTPRegistration::textOnly(c.configuration), c.textOnly) << c.configuration;
  }
}

TEST(Qwen35MTPRegistrationTest, RefusesConfigurationsNoHeadCanBeBuiltFrom) {
  Qwen35TextMTPRegistration::registerDrafters();
  auto& registry = MTPDrafterTypeRegistry::shared();
  // Each value is appended after the valid one and overrides it. The first asks for a hundred
  // million layers, so it has to be refused before layers are built; the others give a key head
  // count of 3 and a negative width.
  for (const std::string extra : {R"(, "mtp_num_hidden_layers": 100000000)",
                                  R"(, "linear_num_key_heads": 3)", R"(, "hidden_size": -4)"}) {
    SCOPED_TRACE(extra);
    try {
      registry.createModel(tinyConfiguration("qwen3_5_text", extra), "qwen3_5_text");
      ADD_FAILURE() << "built";
    } catch (const ModelFactoryError& error) {
      EXPECT_EQ(error.kind(), ModelFactoryError::Kind::invalidConfiguration) << error.what();
    }
  }
}

TEST(Qwen35MTPDraftModelTest, ParameterTreeUnderMtp) {
  struct Case {
    std::string extra;
    int layers;
    bool embedding;
    bool experts;
  };
  // A layer count of 0 still yields one head layer. The other cases change one aspect each: two
  // layers, an embedding of the head's own, and experts in place of the plain feed-forward block.
  for (const Case& c : {Case{R"(, "mtp_num_hidden_layers": 0)", 1, false, false},
                        Case{R"(, "mtp_num_hidden_layers": 2)", 2, false, false},
                        Case{R"(, "mtp_use_dedicated_embeddings": true)", 1, true, false},
                        Case{R"(, "num_experts": 4, "num_experts_per_tok": 2,
                              "moe_intermediate_size": 8, "shared_expert_intermediate_size": 8)",
                             1, false, true}}) {
    SCOPED_TRACE(c.extra);
    Qwen35MTPDraftModel drafter(decodedText(tinyConfiguration("qwen3_5_text", c.extra)), false);
    std::map<std::string, mx::Shape> shapes;
    for (const auto& [key, value] : drafter.parameters().flattened()) {
      EXPECT_TRUE(key.starts_with("mtp.")) << key;
      // Indexing this map with an absent name gives an empty shape, so a missing parameter fails
      // the shape comparisons below. Presence checks use count, which inserts nothing.
      shapes[key] = value.shape();
    }
    // fc takes the embedding and the hidden state side by side, 64 values, and returns 32. A
    // linear weight is stored as [outputs, inputs].
    EXPECT_EQ(shapes["mtp.fc.weight"], (mx::Shape{kHidden, 2 * kHidden}));
    for (const char* norm :
         {"mtp.norm.weight", "mtp.pre_fc_norm_embedding.weight", "mtp.pre_fc_norm_hidden.weight"}) {
      EXPECT_EQ(shapes[norm], (mx::Shape{kHidden})) << norm;
    }
    EXPECT_EQ(shapes.count("mtp.embed_tokens.weight"), c.embedding ? 1u : 0u);
    // Runs one index past the largest layer count used above, so a surplus layer is noticed too.
    for (int i = 0; i < 3; ++i) {
      const std::string layer = "mtp.layers." + std::to_string(i);
      const bool present = i < c.layers;
      // Every head layer attends fully: gated queries of 4 heads of 8, no DeltaNet.
      EXPECT_EQ(shapes.count(layer + ".self_attn.q_proj.weight"), present ? 1u : 0u);
      if (present) {
        // The factor 2 is the gate, which doubles the query projection: 2 · 4 · 8 = 64 rows.
        EXPECT_EQ(shapes[layer + ".self_attn.q_proj.weight"], (mx::Shape{2 * 4 * 8, kHidden}));
      }
      // full_attention_interval is 2 in the configuration, which gives the target layers of both
      // kinds. The head must ignore it.
      EXPECT_EQ(shapes.count(layer + ".linear_attn.in_proj_qkv.weight"), 0u);
      EXPECT_EQ(shapes.count(layer + ".mlp.switch_mlp.up_proj.weight"),
                present && c.experts ? 1u : 0u);
      EXPECT_EQ(shapes.count(layer + ".mlp.up_proj.weight"), present && !c.experts ? 1u : 0u);
    }
    // A block counts one token more than it drafts, so 2 stands for a single proposal, whatever
    // the number of head layers. This is what the model advertises; draftBlock itself also takes
    // longer blocks, as a later test shows.
    EXPECT_EQ(drafter.maximumBlockSize(), 2);
    EXPECT_FALSE(drafter.requiresSharedTargetKV());
    EXPECT_TRUE(drafter.requiresPromptPrefill());
    EXPECT_TRUE(drafter.requiresGreedySampling());
    // Each head layer gets its own cache, so the size follows the layer count after the 0 case has
    // been raised to 1.
    EXPECT_EQ(drafter.makeState(std::nullopt).cache.size(), static_cast<std::size_t>(c.layers));
  }
}

// The head's tensors come out of a full checkpoint through sanitizing: per-expert tensors
// stacked, norm offsets shifted by one unless the type's norms are preconverted.
TEST(Qwen35MTPDraftModelTest, LoadsTheMtpTensorsOfACheckpoint) {
  Qwen35TextMTPRegistration::registerDrafters();
  const std::string experts = R"(, "num_experts": 2, "num_experts_per_tok": 1,
      "moe_intermediate_size": 8, "shared_expert_intermediate_size": 8)";
  struct Case {
    std::string type;
    // What loading is expected to add to each stored norm weight.
    float shift;
  };
  for (const Case& c : {Case{"qwen3_5_text", 1.0f}, Case{"qwen3_5_mtp", 0.0f}}) {
    SCOPED_TRACE(c.type);
    const std::string configuration = tinyConfiguration(c.type, experts);
    // What the checkpoint stores: the drafter's tensors with the experts one by one, beside a
    // tensor of the target's.
    Qwen35MTPDraftModel shape(decodedText(configuration), true);
    std::unordered_map<std::string, mx::array> stored;
    int seed = 1;
    for (const auto& [key, value] : shape.parameters().flattened()) {
      // The seed moves on with each tensor, so two tensors of the same shape differ and a mix-up
      // of names shows in the comparison.
      const mx::array random =
          mx::random::normal(value.shape(), mx::float32, 0.0f, 1.0f, mx::random::key(seed++));
      const auto at = key.find(".switch_mlp.");
      if (at == std::string::npos) {
        stored.insert_or_assign(key, random);
        continue;
      }
      // 12 is the length of ".switch_mlp.". The key mtp.layers.0.mlp.switch_mlp.down_proj.weight
      // becomes mtp.layers.0.mlp.experts.1.down_proj.weight for expert 1.
      const std::string name = key.substr(at + 12);
      for (int e = 0; e < value.shape(0); ++e) {
        // Taking with a scalar index drops the expert axis, so each stored tensor has the shape of
        // one expert's weight, as the stacking pass expects.
        stored.insert_or_assign(key.substr(0, at) + ".experts." + std::to_string(e) + "." + name,
                                mx::take(random, mx::array(e), 0));
      }
    }
    // Stands for the target's share of a full checkpoint. Loading has to drop it, since the head
    // has no parameter of that name.
    stored.insert_or_assign("model.embed_tokens.weight", mx::zeros({kVocabulary, kHidden}));
    loadtest::TemporaryDirectory folder;
    loadtest::writeFile(folder.path() / "config.json", configuration);
    mx::save_safetensors((folder.path() / "model.safetensors").string(), stored);

    // Goes through the public factory, so reading the configuration, choosing the type and
    // sanitizing the weights are exercised together.
    const auto context = MTPDrafterModelFactory::shared().load(folder.path(), NoTokenizer{});
    auto drafter = std::dynamic_pointer_cast<Qwen35MTPDraftModel>(context.model);
    ASSERT_TRUE(drafter);
    std::map<std::string, mx::array> loaded;
    // mx::array has no default constructor, so operator[] cannot be used on this map. The lookups
    // below use at, which throws when a parameter is missing.
    for (const auto& [key, value] : drafter->parameters().flattened()) loaded.emplace(key, value);
    EXPECT_EQ(loaded.count("model.embed_tokens.weight"), 0u);
    // fc is an ordinary weight and must arrive unshifted for both types.
    EXPECT_LT(maxDifference(loaded.at("mtp.fc.weight"), stored.at("mtp.fc.weight")), 1e-6f);
    for (const char* norm :
         {"mtp.norm.weight", "mtp.pre_fc_norm_hidden.weight", "mtp.layers.0.input_layernorm.weight",
          "mtp.layers.0.self_attn.q_norm.weight"}) {
      // Covers norms outside the layers, inside a layer and inside the attention, because the
      // shift has to reach all three places.
      EXPECT_LT(maxDifference(loaded.at(norm), stored.at(norm) + c.shift), 1e-6f) << norm;
    }
    for (int e = 0; e < 2; ++e) {
      const std::string expert = "mtp.layers.0.mlp.experts." + std::to_string(e);
      // Row e of the stack must be expert e. A stack in another order would have the right shape
      // and still route tokens to the wrong expert.
      EXPECT_LT(maxDifference(mx::take(loaded.at("mtp.layers.0.mlp.switch_mlp.down_proj.weight"),
                                       mx::array(e), 0),
                              stored.at(expert + ".down_proj.weight")),
                1e-6f);
    }
  }
}

// Head forward over several positions at once equals the incremental route the state takes:
// preparation, a handed-out seed and a commit feed the same pairs at the same positions.
TEST(Qwen35MTPDraftModelTest, StatefulRoundsFollowTheHeadOverTheWholeSequence) {
  auto target = tinyTarget("qwen3_5_text", 3);
  auto drafter = tinyDrafter(4);
  auto& text = dynamic_cast<Qwen35TextModel&>(*target);
  ArgMaxSampler sampler;
  const mx::array p = prompt(6, 9);
  // The hidden states are random rather than computed by the target. The head treats them as plain
  // input, so any values serve as long as both routes get the same ones.
  const mx::array promptHidden = mx::random::normal({1, 6, kHidden}, mx::random::key(10));
  const mx::array verifyHidden = mx::random::normal({1, 2, kHidden}, mx::random::key(11));
  const mx::array bonus = mx::array({7}, mx::int32);
  const mx::array finalToken = mx::array({12}, mx::int32);

  for (int accepted : {0, 1}) {
    SCOPED_TRACE("accepted " + std::to_string(accepted));
    MTPDrafterState state = drafter->makeState(std::nullopt);
    // Feeds six pairs to the head: prompt tokens 2 to 6 and then the bonus token, each beside the
    // hidden state of the position before it. That fills six cache positions and leaves a first
    // proposal waiting in seedToken.
    drafter->prepareDrafterState(*target, p, promptHidden, bonus, std::nullopt, state, sampler);
    EXPECT_EQ(state.nextPosition, 6);
    EXPECT_EQ(cacheOffsets(state), std::vector<int>{6});
    ASSERT_TRUE(state.seedToken);
    // With a seed pending, a block of 2 needs no head pass. The stored proposal is handed out and
    // cleared, and the cache stays at 6.
    const mx::array seed =
        drafter->draftBlock(*target, bonus, promptHidden, {}, std::nullopt, 6, 2, state, sampler);
    EXPECT_EQ(seed.shape(), (mx::Shape{1, 1}));
    EXPECT_FALSE(state.seedToken);
    EXPECT_EQ(cacheOffsets(state), std::vector<int>{6});
    // The commit feeds the accepted proposals and the final token, accepted + 1 pairs. The cache
    // therefore ends at 7 when the proposal is rejected and at 8 when it is accepted.
    drafter->commitDrafterState(*target, verifyHidden, seed, accepted, finalToken, std::nullopt,
                                state, sampler);
    EXPECT_EQ(state.nextPosition, 6 + accepted + 1);
    EXPECT_EQ(cacheOffsets(state), std::vector<int>{6 + accepted + 1});
    ASSERT_TRUE(state.seedHidden);

    // The prompt shifted by one, the bonus token, the accepted proposal, the final token.
    const mx::array shifted = mx::slice(mx::expand_dims(p, 0), {0, 1}, {1, 6});
    const mx::array last = mx::reshape(finalToken, {1, 1});
    const mx::array x = accepted == 1
                            ? mx::concatenate({shifted, mx::reshape(bonus, {1, 1}), seed, last}, 1)
                            : mx::concatenate({shifted, mx::reshape(bonus, {1, 1}), last}, 1);
    // The lengths must agree. With one accepted, 5 + 1 + 1 + 1 tokens meet 6 + 2 hidden states;
    // with none, 5 + 1 + 1 meet 6 + 1.
    const mx::array hidden = mx::concatenate(
        {promptHidden, mx::slice(verifyHidden, {0, 0, 0}, {1, accepted + 1, kHidden})}, 1);
    const int T = x.shape(1);
    // A fresh cache and offset 0 run the whole sequence in one pass, as the reference for the
    // incremental route.
    const mx::array whole =
        (*drafter->mtp)((*text.model->embedTokens)(x), hidden, drafter->mtp->makeCache(), 0);
    // Comparing the last position is enough to notice a wrong earlier pair, because that position
    // attends to the ones before it. The tolerance allows for rounding that differs between one
    // pass and several.
    EXPECT_LT(maxDifference(*state.seedHidden, mx::slice(whole, {0, T - 1, 0}, {1, T, kHidden})),
              1e-4f);
  }
}

TEST(Qwen35MTPDraftModelTest, DraftedBlocksAndTheirTrimming) {
  auto target = tinyTarget("qwen3_5_text", 3);
  auto drafter = tinyDrafter(4);
  ArgMaxSampler sampler;
  const mx::array hidden1 = mx::random::normal({1, 1, kHidden}, mx::random::key(5));
  const mx::array verifyHidden = mx::random::normal({1, 3, kHidden}, mx::random::key(6));

  // An empty prompt leaves the state as it was made.
  MTPDrafterState state = drafter->makeState(std::nullopt);
  drafter->prepareDrafterState(*target, mx::zeros({0}, mx::int32), hidden1,
                               mx::array({3}, mx::int32), std::nullopt, state, sampler);
  EXPECT_EQ(state.nextPosition, 0);
  EXPECT_FALSE(state.seedToken);
  EXPECT_EQ(cacheOffsets(state), std::vector<int>{0});

  // With no seed pending a block of blockSize − 1 tokens is drafted from the given token, one
  // head position each.
  const mx::array drafted = drafter->draftBlock(*target, mx::array({3}, mx::int32), hidden1, {},
                                                std::nullopt, 0, 4, state, sampler);
  EXPECT_EQ(drafted.shape(), (mx::Shape{1, 3}));
  EXPECT_EQ(state.proposalAppended, 3);
  EXPECT_EQ(state.nextPosition, 3);
  EXPECT_EQ(cacheOffsets(state), std::vector<int>{3});
  // One accepted: two cached proposals are given back, the final token is fed beside the
  // target's hidden state at position 1.
  drafter->commitDrafterState(*target, verifyHidden, drafted, 1, mx::array({9}, mx::int32),
                              std::nullopt, state, sampler);
  EXPECT_EQ(state.nextPosition, 2);
  EXPECT_EQ(cacheOffsets(state), std::vector<int>{2});
  EXPECT_EQ(state.proposalAppended, 0);
  EXPECT_TRUE(state.seedToken);

  // The stateless form drafts from fresh head caches and leaves no trace.
  const mx::array once = drafter->draftBlock(*target, mx::array({3}, mx::int32), hidden1, {},
                                             std::nullopt, 0, 4, sampler);
  EXPECT_EQ(test_support::indexValues(once), test_support::indexValues(drafted));
}

TEST(Qwen35MTPDraftModelTest, CallsOutsideItsLimitsAreRefused) {
  auto target = tinyTarget("qwen3_5_text", 3);
  auto drafter = tinyDrafter(4);
  ArgMaxSampler sampler;
  // A llama model with the same hidden size and vocabulary as the tiny target, so the refusal has
  // to come from the model's class and not from a shape mismatch.
  auto llama = LLMTypeRegistry::shared().createModel(
      R"({"model_type": "llama", "hidden_size": 32, "num_hidden_layers": 1,
          "intermediate_size": 48, "num_attention_heads": 4, "num_key_value_heads": 2,
          "rms_norm_eps": 1e-6, "vocab_size": 64})",
      "llama");
  const mx::array hidden = mx::random::normal({1, 4, kHidden}, mx::random::key(5));
  const mx::array token = mx::array({3}, mx::int32);
  // Returns a new state each time, advanced past a prompt of 4 with a seed waiting, so that one
  // refused call cannot affect the next.
  auto prepared = [&] {
    MTPDrafterState state = drafter->makeState(std::nullopt);
    drafter->prepareDrafterState(*target, prompt(4, 1), hidden, token, std::nullopt, state,
                                 sampler);
    return state;
  };
  auto expectRefused = [](const char* what, const std::string& message, auto call) {
    SCOPED_TRACE(what);
    try {
      call();
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      // rfind with position 0 returns 0 only when the message starts with the given text.
      // Exceptions of other types are not caught here and fail the test.
      EXPECT_EQ(std::string(error.what()).rfind(message, 0), 0u) << error.what();
    }
  };
  const std::string wrongTarget =
      "Qwen35MTPDraftModel requires a Qwen35 target, got " + llama->typeName();
  expectRefused("stateless draft, wrong target", wrongTarget, [&] {
    drafter->draftBlock(*llama, token, hidden, {}, std::nullopt, 0, 2, sampler);
  });
  expectRefused("preparation, wrong target", wrongTarget, [&] {
    MTPDrafterState state = drafter->makeState(std::nullopt);
    drafter->prepareDrafterState(*llama, prompt(4, 1), hidden, token, std::nullopt, state, sampler);
  });
  expectRefused("commit, wrong target", wrongTarget, [&] {
    MTPDrafterState state = prepared();
    drafter->commitDrafterState(*llama, hidden, token, 0, token, std::nullopt, state, sampler);
  });
  expectRefused("stateless block of 1", "Qwen35MTPDraftModel: a drafted block needs", [&] {
    // A block of 1 would leave room for 1 − 1 = 0 proposals.
    drafter->draftBlock(*target, token, hidden, {}, std::nullopt, 0, 1, sampler);
  });
  expectRefused("stateful block of 1", "Qwen35MTPDraftModel: a drafted block needs", [&] {
    MTPDrafterState state = drafter->makeState(std::nullopt);
    drafter->draftBlock(*target, token, hidden, {}, std::nullopt, 0, 1, state, sampler);
  });
  expectRefused("a state without caches", "Qwen35MTPDraftModel: ", [&] {
    // A default-constructed state has not gone through makeState and so holds no caches for the
    // head layers.
    MTPDrafterState state;
    drafter->draftBlock(*target, token, hidden, {}, std::nullopt, 0, 2, state, sampler);
  });
  expectRefused("prompt hidden states too short", "Qwen35MTPDraftModel: ", [&] {
    MTPDrafterState state = drafter->makeState(std::nullopt);
    // Six prompt tokens need six hidden states, and only four are given.
    drafter->prepareDrafterState(*target, prompt(6, 1), hidden, token, std::nullopt, state,
                                 sampler);
  });
  expectRefused("more accepted than drafted", "Qwen35MTPDraftModel: ", [&] {
    MTPDrafterState state = prepared();
    // token holds one proposal, so an accepted count of 2 is impossible.
    drafter->commitDrafterState(*target, hidden, token, 2, token, std::nullopt, state, sampler);
  });
  expectRefused("verification hidden states too short", "Qwen35MTPDraftModel: ", [&] {
    MTPDrafterState state = prepared();
    // With one accepted proposal the commit needs two hidden states, for the positions 0 and 1;
    // the slice leaves one.
    drafter->commitDrafterState(*target, mx::slice(hidden, {0, 0, 0}, {1, 1, kHidden}), token, 1,
                                token, std::nullopt, state, sampler);
  });
  // A refused commit leaves the state as it was.
  MTPDrafterState state = prepared();
  try {
    drafter->commitDrafterState(*target, hidden, token, 2, token, std::nullopt, state, sampler);
  } catch (const std::invalid_argument&) {
  }
  // Both values still stand where preparation put them, so the accepted count must be checked
  // before caches are trimmed or positions moved.
  EXPECT_EQ(state.nextPosition, 4);
  EXPECT_EQ(cacheOffsets(state), std::vector<int>{4});
}

// In float32, speculation with the head emits exactly the target's greedy tokens, for the text
// model and the wrapper as targets: with a random head (few proposals accepted) and with a
// target and head made to agree (every proposal accepted).
TEST(Qwen35MTPDraftModelTest, GreedySpeculationEmitsTheTargetsGreedyTokens) {
  const int kTokens = 14;
  for (const char* type : {"qwen3_5_text", "qwen3_5"}) {
    for (bool agreeing : {false, true}) {
      SCOPED_TRACE(std::string(type) + (agreeing ? " agreeing" : " random"));
      auto target = tinyTarget(type, 21);
      auto drafter = tinyDrafter(22);
      if (agreeing) {
        // With the residual writes gone on both sides, the target's and the head's next token each
        // depend on the last token alone, which is what makes full agreement possible.
        zeroResidualWrites(*target);
        zeroResidualWrites(*drafter);
        // fc keeps the normed embedding half only; the head's last norm is the target's.
        setParameter(*drafter, "mtp.fc.weight",
                     mx::concatenate({mx::eye(kHidden), mx::zeros({kHidden, kHidden})}, 1));
        // Weights of one make this norm rescale the embedding without changing its direction. The
        // head's last norm rescales again, so the result matches the target's final norm of the
        // same embedding up to rounding.
        setParameter(*drafter, "mtp.pre_fc_norm_embedding.weight", mx::ones({kHidden}));
        // The wrapper nests the text model one level deeper, so the same parameter has a longer
        // name there.
        const std::string norm = std::string(type) == "qwen3_5" ? "language_model.model.norm.weight"
                                                                : "model.norm.weight";
        // Ones are a starting value, as mx::array cannot be left uninitialised. The loop replaces
        // them with the target's weight.
        mx::array targetNorm = mx::ones({kHidden});
        for (const auto& [key, value] : target->parameters().flattened()) {
          if (key == norm) targetNorm = value;
        }
        setParameter(*drafter, "mtp.norm.weight", targetNorm);
      }
      for (std::uint64_t seed : {31u, 32u}) {
        const mx::array tokens = prompt(5, seed);
        const auto expected = plainGreedy(target, tokens, kTokens);
        // Asks for blocks of 4 although the drafter advertises a maximum of 2.
        const auto speculated = speculate(target, drafter, tokens, kTokens, 4);
        // Holds for the random head as well: a poor proposal may cost speed, but it must not
        // change the output.
        EXPECT_EQ(speculated.tokens, expected);
        EXPECT_FALSE(speculated.passthrough);
        // Without this and the check before it, the token comparison would also succeed if the
        // drafter were never used.
        EXPECT_GT(speculated.proposed, 0);
        if (agreeing) {
          // In the agreeing setup a single rejected proposal counts as a failure, which catches a
          // head fed with the wrong token even when the emitted tokens are still right.
          EXPECT_EQ(speculated.accepted, speculated.proposed);
        }
      }
    }
  }
}

}  // namespace
}  // namespace VantrelLLM
