/*
 * Exercises the model interface with small in-memory inputs: the lengths a token batch reports,
 * the typed state a forward pass can carry, the behaviour the base class supplies around a minimal
 * model, and the arithmetic that splits a prompt into prefill chunks. A fake model records the
 * settings and the cache it receives, so the tests can see what the inherited overloads pass down
 * to the overridden ones. The remaining tests pin plain values: generation defaults, error texts,
 * tool-call format names and the equality of reasoning settings.
 */
#include "VantrelCommon/model/LanguageModel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "VantrelCommon/cache/KVCache.h"
#include "VantrelCommon/cache/KVCachePlan.h"
#include "VantrelCommon/generate/GenerateParameters.h"
#include "VantrelCommon/generate/PrefillParameters.h"
#include "VantrelCommon/generate/stream/ReasoningConfig.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/tools/ToolCallFormat.h"

namespace {

namespace mx = mlx::core;
using namespace VantrelCommon;
using ::testing::ElementsAre;

// A minimal model that hands the prompt straight back and answers with zero logits. The
// using-declarations matter: overriding one overload of a name hides the base class's others, so
// without them the calls below that pass a window size or a state would not compile.
class FakeModel : public LanguageModel, public KVCacheDimensionProvider {
 public:
  using LanguageModel::operator();
  using LanguageModel::prepare;

  PrepareResult prepare(const LMInput& input, const KVCacheList&,
                        const std::optional<LMOutput::State>&,
                        const PrefillParameters& prefill) override {
    // Kept so that a test can inspect what the window-size overload turned its optional integer
    // into.
    lastPrefill = prefill;
    return PrepareResult::tokens(input.text);
  }
  mx::array operator()(const mx::array& inputs, const std::optional<KVCacheList>& cache) override {
    sawCache = cache.has_value();
    // The length comes from the last axis, so tokens of shape 1×4 give logits of shape 1×4×5.
    return mx::zeros({1, inputs.shape(-1), 5});
  }
  // DefaultsOfTheInterface expects newCache to return one cache per entry, hence three.
  std::vector<int> kvHeads() const override { return {2, 2, 4}; }
  std::optional<ToolCallFormat> toolCallFormat() const override { return ToolCallFormat::glm4; }

  std::optional<PrefillParameters> lastPrefill;
  bool sawCache = false;
};

TEST(LanguageModelTest, TextLengths) {
  LMInput input(mx::array({1, 2, 3}, mx::int32));
  EXPECT_FALSE(input.image || input.video || input.audio);
  EXPECT_EQ(input.text.cacheSequenceLength(), 3);
  EXPECT_FALSE(input.text.sequenceLengths());
  // A scalar token has no sequence axis, and its length is reported as 0 rather than 1.
  EXPECT_EQ(LMInput::Text(mx::array(4)).cacheSequenceLength(), 0);

  LMInput::Text batch(mx::zeros({2, 7}, mx::int32));
  EXPECT_EQ(batch.cacheSequenceLength(), 7);
  // Without a mask, both rows count at the full width of 7.
  EXPECT_THAT(*batch.sequenceLengths(), ElementsAre(7, 7));
  LMInput::Text masked(mx::zeros({2, 4}, mx::int32), mx::array({1, 1, 1, 0, 1, 1, 0, 0}, {2, 4}));
  // With a mask a row's length is the sum of its entries, not the width: 1+1+1+0 = 3 and 1+1+0+0 =
  // 2.
  EXPECT_THAT(*masked.sequenceLengths(), ElementsAre(3, 2));
  // A single sequence with its mask (the sum is a scalar) and a boolean mask of higher rank.
  LMInput::Text single(mx::array({5, 6, 7}, mx::int32), mx::array({1, 1, 0}, mx::int32));
  EXPECT_THAT(*single.sequenceLengths(), ElementsAre(2));
  LMInput::Text nested(
      mx::zeros({2, 2, 3}, mx::int32),
      mx::array({true, true, true, true, false, false, true, true, false, false, false, false},
                {2, 2, 3}));
  // The leading axes are flattened in row-major order: the 2×2 rows of three booleans hold 3, 1, 2
  // and 0 true values, and a fully masked row yields 0.
  EXPECT_THAT(*nested.sequenceLengths(), ElementsAre(3, 1, 2, 0));

  // Keeps columns 2 and 3. The row count is read from the argument, so the same function serves
  // the tokens and the mask.
  auto lastTwo = [](const mx::array& a) { return mx::slice(a, {0, 2}, {a.shape(0), 4}); };
  // indexedTokens slices the tokens alone, so the mask keeps its width of 4 beside tokens of width
  // 2. indexed applies the function to both, and leaves an absent mask absent.
  auto tokensOnly = masked.indexedTokens(lastTwo);
  EXPECT_EQ(tokensOnly.tokens.shape(), (mx::Shape{2, 2}));
  EXPECT_EQ(tokensOnly.mask->shape(), (mx::Shape{2, 4}));
  auto both = masked.indexed(lastTwo);
  EXPECT_EQ(both.mask->shape(), (mx::Shape{2, 2}));
  EXPECT_FALSE(batch.indexed(lastTwo).mask);

  THW thw(2, 3, 4);
  EXPECT_EQ(thw.product(), 24);
  EXPECT_EQ(thw.values(), std::make_tuple(2, 3, 4));
  EXPECT_EQ(LMInput::ProcessedAudio::fromSamples(mx::zeros({3})).mask.has_value(), false);
}

TEST(LanguageModelTest, StateKeysAreTypedAndShareIds) {
  // Two keys share the id "count" but differ in value type. They address one slot, and a read
  // succeeds when the stored type is the key's type.
  LMOutput::State state;
  const LMOutput::Key<std::int64_t> count("count");
  const LMOutput::Key<std::string> countAsText("count");
  const LMOutput::Key<mx::array> hidden("hidden");
  state.set(count, std::int64_t{3});
  EXPECT_EQ(state.get(count), 3);
  EXPECT_FALSE(state.get(countAsText));
  // The callback edits the stored optional itself, so its change from 3 to 4 is what the next read
  // returns.
  state.modify(count, [](std::optional<std::int64_t>& v) { *v += 1; });
  EXPECT_EQ(state.get(count), 4);
  // Writing through the text key replaces the integer in the shared slot: the integer key now
  // reads nothing, and the size stays 1.
  state.set(countAsText, std::string("four"));
  EXPECT_FALSE(state.get(count));
  EXPECT_EQ(state.size(), 1u);
  // Setting an absent value removes the entry instead of storing an empty one.
  state.set(countAsText, std::nullopt);
  EXPECT_TRUE(state.empty());

  EXPECT_TRUE(LMOutput::State().serializableArrays().empty());
  state.set(hidden, mx::ones({2}));
  EXPECT_EQ(state.serializableArrays().size(), 1u);
  state.set(LMOutput::Key<std::int64_t>("step"), std::int64_t{1});
  // One non-array entry makes the whole serialization throw, even though "hidden" could be
  // written. The exception is caught by hand because both its key and its text are checked.
  try {
    state.serializableArrays();
    FAIL() << "no error";
  } catch (const LMOutput::State::SerializationError& e) {
    EXPECT_EQ(e.key, "step");
    EXPECT_STREQ(e.what(), "LMOutput.State key 'step' contains unsupported value type 'int64'");
  }
  // The failed serialization has removed nothing: "hidden" and "step" are still there.
  EXPECT_EQ(state.size(), 2u);
}

TEST(LanguageModelTest, FilterLMHeadWeights) {
  // The filter looks for "lm_head" as a whole dot-separated component at any depth, so the first
  // four names go, including the one with an empty component before it. "lm_head_extra" merely
  // starts with the text and stays.
  Weights weights = {{"lm_head.weight", mx::zeros({1})},
                     {"model.lm_head.scales", mx::zeros({1})},
                     {"lm_head", mx::zeros({1})},
                     {"x..lm_head", mx::zeros({1})},
                     {"model.lm_head_extra.w", mx::zeros({1})},
                     {"model.embed.weight", mx::zeros({1})}};
  EXPECT_EQ(filterLMHeadWeights(weights, false).size(), 6u);
  auto kept = filterLMHeadWeights(weights, true);
  std::vector<std::string> keys;
  for (auto& [k, _] : kept) keys.push_back(k);
  // Sorted so that the comparison does not depend on the order in which the map is iterated.
  std::sort(keys.begin(), keys.end());
  EXPECT_THAT(keys, ElementsAre("model.embed.weight", "model.lm_head_extra.w"));
}

TEST(LanguageModelTest, DefaultsOfTheInterface) {
  auto model = std::make_shared<FakeModel>();
  LMInput input(mx::array({1, 2, 3, 4}, {1, 4}, mx::int32));
  // The typed empty optional selects the window-size overload, which must reach the fake's prepare
  // as full prefill parameters.
  auto result = model->prepare(input, {}, std::nullopt, std::optional<int>());
  EXPECT_TRUE(result.isTokens());
  ASSERT_TRUE(model->lastPrefill);
  EXPECT_FALSE(model->lastPrefill->stepSize) << "an absent window stays absent, not 0";
  EXPECT_EQ(model->lastPrefill->chunking, PrefillParameters::Chunking::balanced);
  EXPECT_FALSE(model->lastPrefill->progress);
  model->prepare(input, {}, std::nullopt, std::optional<int>(256));
  EXPECT_EQ(model->lastPrefill->stepSize, 256);

  LMOutput::State state;
  // The call with a state falls back to the fake's plain forward pass: its logits come back
  // without a new state. An empty cache list still counts as a cache given.
  auto out = (*model)(input.text, std::optional<KVCacheList>(KVCacheList{}), state);
  EXPECT_EQ(out.logits.shape(), (mx::Shape{1, 4, 5}));
  EXPECT_FALSE(out.state);
  EXPECT_TRUE(model->sawCache);

  Weights w = {{"a", mx::zeros({1})}};
  EXPECT_EQ(model->sanitize(w, WeightsMetadata{{"format", "mlx"}}).size(), 1u);
  EXPECT_NO_THROW(model->prepare());
  EXPECT_EQ(model->toolCallFormat(), ToolCallFormat::glm4);
  EXPECT_FALSE(model->reasoningConfig());
  EXPECT_EQ(model->newCache(std::nullopt).size(), 3u);
}

// The base class ends the process instead of throwing, so this needs a death test, which runs the
// call in a child process. The pattern allows any text before the type name, since a local
// struct's printed name carries its enclosing scope.
TEST(LanguageModelDeathTest, MissingForwardPassIsFatal) {
  struct NoForward : LanguageModel {
    using LanguageModel::prepare;
    PrepareResult prepare(const LMInput& input, const KVCacheList&,
                          const std::optional<LMOutput::State>&,
                          const PrefillParameters&) override {
      return PrepareResult::tokens(input.text);
    }
  };
  auto model = std::make_shared<NoForward>();
  EXPECT_DEATH((*model)(mx::zeros({1, 1}), std::nullopt),
               "callAsFunction\\(inputs:cache:\\) not implemented for .*NoForward");
}

TEST(GenerationRecordsTest, DefaultsAndChunkArithmetic) {
  GenerateParameters p;
  EXPECT_FLOAT_EQ(p.temperature, 0.6f);
  EXPECT_FLOAT_EQ(p.topP, 1.0f);
  EXPECT_EQ(p.topK, 0);
  EXPECT_EQ(p.minP, 0.0f);
  EXPECT_FALSE(p.seed || p.maxTokens || p.maxKVSize || p.kvCache || p.kvBits || p.kvScheme);
  EXPECT_FALSE(p.repetitionPenalty || p.presencePenalty || p.frequencyPenalty);
  EXPECT_EQ(p.repetitionContextSize, 20);
  EXPECT_EQ(p.presenceContextSize, 20);
  EXPECT_EQ(p.frequencyContextSize, 20);
  EXPECT_EQ(p.kvGroupSize, 64);
  EXPECT_EQ(p.quantizedKVStart, 0);
  EXPECT_EQ(p.toolCallPolicy, (ToolCallPolicy{ToolCallRecoveryPolicy::conservative,
                                              ToolCallValidationPolicy::permissive}));
  EXPECT_FALSE(p.prefill.stepSize);
  EXPECT_EQ(p.prefill.chunking, PrefillParameters::Chunking::balanced);
  // Values set through the separate fields are gathered into one settings object, and the group
  // size, left alone, arrives as its default of 64.
  GenerateParameters legacy{.maxKVSize = 512, .kvBits = 4};
  auto settings = legacy.kvCacheRequestSettings();
  EXPECT_EQ(settings.maxKVSize, 512);
  EXPECT_EQ(settings.kvBits, 4);
  EXPECT_EQ(settings.kvGroupSize, 64);

  PrefillParameters prefill;
  EXPECT_EQ(PrefillParameters::defaultStepSize, 512);
  // Balanced chunks are evened out instead of leaving a short tail: 1299 positions need three
  // chunks of at most 512, so each takes 433. Nothing to process still gives a length of 1, not 0.
  EXPECT_EQ(prefill.chunkLength(1299, 512), 433);
  EXPECT_EQ(prefill.chunkLength(1024, 512), 512);
  EXPECT_EQ(prefill.chunkLength(100, 512), 100);
  EXPECT_EQ(prefill.chunkLength(0, 512), 1);
  prefill.stepSize = 0;
  // A step size of 0 is raised to 1, and the optional second argument is an upper limit that
  // brings 300 down to 128.
  EXPECT_EQ(prefill.resolvedStepSize(512), 1);
  prefill.stepSize = 300;
  EXPECT_EQ(prefill.resolvedStepSize(512, 128), 128);
  prefill.chunking = PrefillParameters::Chunking::unchunked;
  EXPECT_FALSE(prefill.chunkLength(1000, 512));
}

TEST(GenerationRecordsTest, PrefillChunkWalk) {
  std::vector<std::pair<int, int>> ranges, reported;
  auto record = [&](int b, int e) { ranges.emplace_back(b, e); };
  PrefillParameters balanced;
  balanced.progress = [&](int done, int total) { reported.emplace_back(done, total); };
  std::stop_source source;
  // One position is held back, so 1299 are walked in three chunks of 433. Progress is reported
  // against the full 1300 and therefore ends at 1299.
  EXPECT_EQ(balanced.forEachChunk(1300, 1, 512, std::nullopt, source.get_token(), record), 1299);
  EXPECT_THAT(ranges, ElementsAre(std::pair(0, 433), std::pair(433, 866), std::pair(866, 1299)));
  EXPECT_THAT(reported,
              ElementsAre(std::pair(433, 1300), std::pair(866, 1300), std::pair(1299, 1300)));

  ranges.clear();
  PrefillParameters remainder{.chunking = PrefillParameters::Chunking::remainder};
  // Chunks are full steps of 512. After two of them 276 positions remain, fewer than the 512
  // passed as second argument, and the walk ends at 1024.
  EXPECT_EQ(remainder.forEachChunk(1300, 512, 512, std::nullopt, source.get_token(), record), 1024);
  EXPECT_THAT(ranges, ElementsAre(std::pair(0, 512), std::pair(512, 1024)));
  ranges.clear();
  // With nothing held back, 1024 is covered exactly by two chunks, with no empty third one.
  EXPECT_EQ(remainder.forEachChunk(1024, 0, 512, std::nullopt, source.get_token(), record), 1024);
  EXPECT_EQ(ranges.size(), 2u);

  ranges.clear();
  // Holding back as many positions as there are leaves no chunk to run, so the callback is not
  // called.
  EXPECT_EQ(balanced.forEachChunk(3, 3, 512, std::nullopt, source.get_token(), record), 0);
  PrefillParameters unchunked{.chunking = PrefillParameters::Chunking::unchunked};
  EXPECT_EQ(unchunked.forEachChunk(3000, 1, 512, std::nullopt, source.get_token(), record), 0);
  EXPECT_TRUE(ranges.empty());

  // A stop requested during a chunk lets it finish, then ends the walk before the next.
  PrefillParameters oneStep{.stepSize = 0};
  // The step size of 0 acts as 1, so the first chunk is (0, 1). This case must come after the
  // walks above: a stop source cannot be reset, and they share its token.
  EXPECT_THROW(oneStep.forEachChunk(5, 1, 512, std::nullopt, source.get_token(),
                                    [&](int b, int e) {
                                      record(b, e);
                                      source.request_stop();
                                    }),
               runtime::CancellationError);
  EXPECT_THAT(ranges, ElementsAre(std::pair(0, 1)));
}

TEST(GenerationRecordsTest, ErrorsFormatsAndReasoning) {
  EXPECT_STREQ(ModelFactoryError::unsupportedModelType("foo").what(),
               "Unsupported model type: foo");
  EXPECT_STREQ(ModelFactoryError::unsupportedProcessorType("p").what(),
               "Unsupported processor type: p");
  EXPECT_STREQ(
      ModelFactoryError::configurationFileError("config.json", "org/model", "denied").what(),
      "Error reading 'config.json' for model 'org/model': denied");
  EXPECT_STREQ(ModelFactoryError::configurationDecodingError("config.json", "org/model",
                                                             "Missing field 'model_type'")
                   .what(),
               "Failed to parse config.json for model 'org/model': Missing field 'model_type'");
  EXPECT_STREQ(ModelFactoryError::invalidConfiguration("x").what(),
               "Invalid model configuration: x");
  EXPECT_EQ(std::string(ModelFactoryError::noModelFactoryAvailable().what()).size(), 51u);

  EXPECT_EQ(allToolCallFormats.size(), 13u);
  EXPECT_EQ(allToolCallFormats.front(), ToolCallFormat::json);
  EXPECT_EQ(allToolCallFormats.back(), ToolCallFormat::gptOSS);
  // Round trip: the raw string of a format must lead back to that same format.
  for (auto f : allToolCallFormats) EXPECT_EQ(toolCallFormat(rawValue(f)), f);
  EXPECT_EQ(rawValue(ToolCallFormat::qwen35), "qwen3_5");
  EXPECT_FALSE(toolCallFormat("GPT_OSS"));
  EXPECT_FALSE(toolCallFormat("Json"));

  ReasoningConfig a{
      "<think>",       "</think>",   ReasoningPromptStrategy::templateFlag("enable_thinking", true),
      {"<tool_call>"}, std::nullopt, true};
  auto b = a;
  EXPECT_EQ(a, b);
  // The two settings now differ solely in the flag's boolean, so equality has to compare the
  // strategy's contents and not just its kind.
  b.promptStrategy = ReasoningPromptStrategy::templateFlag("enable_thinking", false);
  EXPECT_NE(a, b);
  EXPECT_EQ(ReasoningPromptStrategy::alwaysOn(), ReasoningPromptStrategy::alwaysOn());
  EXPECT_EQ(ReasoningBudgetTransition::immediate(), (ReasoningBudgetTransition{"", ""}));
}

}  // namespace
