/*
 * Runs the iterator over a fake model whose next token follows from the last one (last ×
 * multiplier + 1, modulo 16), so each expected sequence can be worked out from the prompt.
 * Construction does most of the work: it checks settings, obtains caches, feeds the prompt and
 * samples a first token that is held back. Each next() hands out the held token and feeds it to
 * the model to compute the following one. The tests therefore read the fake's records of chunks,
 * step lengths and cache requests before and after draining.
 */
#include "VantrelCommon/generate/iterators/TokenIterator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <system_error>
#include <utility>
#include <vector>

#include "VantrelCommon/cache/KVCacheConfiguration.h"
#include "runtime/Cancellation.h"
#include "support/FakeLanguageModel.h"
#include "test-support/FailingCacheClears.h"

namespace VantrelCommon {
namespace {

namespace mx = mlx::core;

using test_support::FakeLanguageModel;
using ::testing::ElementsAre;
using Prefill = FakeLanguageModel::Prefill;

// Builds a one-dimensional int32 prompt. The array copies the elements, so the vector may die when
// the function returns.
mx::array prompt(std::vector<int> ids) {
  const int n = static_cast<int>(ids.size());
  return mx::array(ids.data(), {n}, mx::int32);
}

// Collects tokens until next() gives an empty optional. The loop tests presence and not value, so
// token 0, which the fake produces after 15, does not end it. The iterator needs a token limit, or
// the loop has nothing here to stop it.
std::vector<std::int64_t> drain(TokenIterator& iterator) {
  std::vector<std::int64_t> out;
  while (auto token = iterator.next()) out.push_back(*token);
  return out;
}

int cacheOffset(const TokenIterator& iterator) {
  return iterator.cacheStorage()->cache().front()->offset();
}

TEST(TokenIteratorTest, GivesTheModelsTokensUpToTheLimit) {
  // Sampling at 0.4 must give the same tokens as the greedy choice at 0, so the fake's logits have
  // to leave one token overwhelmingly likely.
  for (float temperature : {0.0f, 0.4f}) {
    auto model = std::make_shared<FakeLanguageModel>(FakeLanguageModel::Options{.layers = 2});
    TokenIterator iterator(prompt({1, 2, 3}), model, std::nullopt,
                           GenerateParameters{.maxTokens = 3, .temperature = temperature});
    // The prompt is in the caches; the first token is computed but not yet fed back.
    EXPECT_EQ(iterator.cacheStorage()->processedTokenCount(), 3);
    EXPECT_EQ(cacheOffset(iterator), 3);
    EXPECT_EQ(iterator.tokenCount(), 0);
    // Chunks are [begin, end) ranges. The last prompt token stays out of them because its own step
    // yields the logits for the first sample.
    EXPECT_THAT(model->prefillChunks, ElementsAre(std::pair(0, 2)));
    // true records that the caches were requested with generation parameters; the directly given
    // sampler further down records false.
    EXPECT_THAT(model->newCacheCalls, ElementsAre(true));

    EXPECT_THAT(drain(iterator), ElementsAre(4, 5, 6));
    EXPECT_EQ(iterator.tokenCount(), 3);
    EXPECT_EQ(iterator.maxTokens(), 3);
    // One position per call: each next() feeds the token it returns.
    EXPECT_EQ(iterator.cacheStorage()->processedTokenCount(), 6);
    EXPECT_EQ(cacheOffset(iterator), 6);
    // 2 for the prefill chunk, 1 for the last prompt token, then one single-token step for each of
    // the three next() calls.
    EXPECT_THAT(model->stepLengths, ElementsAre(2, 1, 1, 1, 1));
    // A call past the limit must not reach the model, so the step count below stays at five.
    EXPECT_FALSE(iterator.next());
    EXPECT_EQ(model->stepLengths.size(), 5u);
    EXPECT_GE(iterator.promptPrefillTime(), 0.0);
  }
}

// The buffer cache is cleared at the first token and every 256th; a clearing that fails (out of
// threads) leaves the buffers cached and the generation goes on to its limit.
TEST(TokenIteratorTest, AFailedCacheClearingDoesNotEndTheGeneration) {
  auto model = std::make_shared<FakeLanguageModel>(FakeLanguageModel::Options{});
  TokenIterator iterator(prompt({1, 2, 3}), model, std::nullopt,
                         GenerateParameters{.maxTokens = 300, .temperature = 0});
  // The counters are globals shared between tests. Zeroing them after construction leaves just the
  // clearings made while draining.
  test_support::cacheClears = 0;
  // 300 tokens span exactly two clearings, so two armed failures make both of them fail.
  test_support::failingCacheClears = 2;
  // No failure left for the next test, whatever this one throws.
  const std::unique_ptr<std::atomic<int>, void (*)(std::atomic<int>*)> reset(
      &test_support::failingCacheClears, [](std::atomic<int>* failing) { *failing = 0; });
  const auto tokens = drain(iterator);
  EXPECT_EQ(test_support::cacheClears.load(), 2);
  EXPECT_EQ(test_support::failingCacheClears.load(), 0);
  ASSERT_EQ(tokens.size(), 300u);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // The prompt ends in 3, so token 0 of the output is 4; at i = 12 the sum reaches 16 and the
    // sequence wraps to 0.
    ASSERT_EQ(tokens[i], static_cast<std::int64_t>((4 + i) % 16)) << i;
  }
}

// Prefill happens in the constructor, so a limit of zero still fills the caches: one step for
// token 5, one for token 6, and none from next().
TEST(TokenIteratorTest, ZeroTokensStillPrefills) {
  auto model = std::make_shared<FakeLanguageModel>(FakeLanguageModel::Options{});
  TokenIterator iterator(prompt({5, 6}), model, std::nullopt,
                         GenerateParameters{.maxTokens = 0, .temperature = 0});
  EXPECT_EQ(cacheOffset(iterator), 2);
  EXPECT_FALSE(iterator.next());
  EXPECT_EQ(iterator.tokenCount(), 0);
  EXPECT_THAT(model->stepLengths, ElementsAre(1, 1));
}

TEST(TokenIteratorTest, WholePromptPreparationSamplesFromItsLogits) {
  std::vector<std::pair<int, int>> progress;
  // In this mode the fake consumes the entire prompt and hands back logits, so no separate step
  // for the last prompt token is needed before sampling.
  auto model = std::make_shared<FakeLanguageModel>(
      FakeLanguageModel::Options{.prefill = Prefill::wholePrompt, .multiplier = 2});
  GenerateParameters parameters{.maxTokens = 2, .temperature = 0};
  parameters.prefill.progress = [&](int done, int total) { progress.emplace_back(done, total); };
  // A prompt of shape [1, L] counts L positions.
  TokenIterator iterator(LMInput(mx::reshape(prompt({1, 2, 3, 4}), {1, 4})), model, std::nullopt,
                         std::nullopt, parameters);
  EXPECT_EQ(iterator.cacheStorage()->processedTokenCount(), 4);
  EXPECT_EQ(cacheOffset(iterator), 4);
  // In this mode nothing reports progress, not even completion; the final (total, total) report
  // belongs to the chunked path.
  EXPECT_TRUE(progress.empty());
  // (2 × 4 + 1) mod 16 = 9, then 19 mod 16 = 3.
  EXPECT_THAT(drain(iterator), ElementsAre(9, 3));
}

TEST(TokenIteratorTest, ChunkedPrefillReportsProgress) {
  std::vector<std::pair<int, int>> progress;
  auto model = std::make_shared<FakeLanguageModel>(FakeLanguageModel::Options{});
  GenerateParameters parameters{.maxTokens = 1, .temperature = 0};
  parameters.prefill.progress = [&](int done, int total) { progress.emplace_back(done, total); };
  // Taking the ids modulo 16 keeps them inside the fake's vocabulary.
  TokenIterator iterator(mx::remainder(mx::arange(1300, mx::int32), mx::array(16)), model,
                         std::nullopt, parameters);
  // 1299 tokens remain after the last one is held back. With the default step of 512 they need
  // three chunks, and they are split evenly into 433 each instead of 512, 512 and 275.
  EXPECT_THAT(model->prefillChunks,
              ElementsAre(std::pair(0, 433), std::pair(433, 866), std::pair(866, 1299)));
  // The chunks' own reports, then the whole prompt once the last token has run.
  EXPECT_THAT(progress, ElementsAre(std::pair(433, 1300), std::pair(866, 1300),
                                    std::pair(1299, 1300), std::pair(1300, 1300)));
  EXPECT_EQ(iterator.cacheStorage()->processedTokenCount(), 1300);
  // The last prompt token is 1299 mod 16 = 3.
  EXPECT_EQ(iterator.next(), 4);
}

// An empty list differs from nullopt: nullopt makes the iterator ask the model for caches, while
// an empty list counts as given, so newCache is not called and every step runs without one.
TEST(TokenIteratorTest, AnEmptyCacheListReachesTheModelAsNoCache) {
  auto model = std::make_shared<FakeLanguageModel>(FakeLanguageModel::Options{});
  TokenIterator iterator(prompt({1, 2}), model, KVCacheList{},
                         GenerateParameters{.maxTokens = 2, .temperature = 0});
  EXPECT_THAT(drain(iterator), ElementsAre(3, 4));
  EXPECT_TRUE(model->newCacheCalls.empty());
  EXPECT_EQ(model->stepsWithoutCache, static_cast<int>(model->stepLengths.size()));
}

TEST(TokenIteratorTest, SetUpErrorsComeBeforeTheModelRuns) {
  auto model = std::make_shared<FakeLanguageModel>(FakeLanguageModel::Options{});
  // Typed and older cache settings together.
  const GenerateParameters conflicting{.kvCache = KVCacheConfiguration{}, .kvBits = 4};
  EXPECT_THROW(TokenIterator(prompt({1}), model, std::nullopt, conflicting),
               KVCacheConfigurationError);
  EXPECT_TRUE(model->newCacheCalls.empty());

  // The validator throws during construction, before any token has been fed to the model.
  const auto refusing = GenerationComponents{}.appendingParameterValidator(
      [](const GenerateParameters&) { throw std::invalid_argument("refused"); });
  EXPECT_THROW(TokenIterator(prompt({1}), model, std::nullopt, GenerateParameters{}, refusing),
               std::invalid_argument);
  EXPECT_TRUE(model->stepLengths.empty());

  // A batch, and a prompt that leaves nothing to sample from.
  auto whole = std::make_shared<FakeLanguageModel>(
      FakeLanguageModel::Options{.prefill = Prefill::wholePrompt});
  EXPECT_THROW(
      TokenIterator(mx::zeros({2, 3}, mx::int32), whole, std::nullopt, GenerateParameters{}),
      std::invalid_argument);
  // An empty prompt is refused in both prefill modes, whether the model prepares the whole prompt
  // or is fed in chunks.
  EXPECT_THROW(TokenIterator(mx::zeros({0}, mx::int32), whole, std::nullopt, GenerateParameters{}),
               std::invalid_argument);
  EXPECT_THROW(TokenIterator(mx::zeros({0}, mx::int32), model, std::nullopt, GenerateParameters{}),
               std::invalid_argument);

  // The stop is requested before construction, so the cancellation must be noticed ahead of the
  // first chunk.
  std::stop_source stop;
  stop.request_stop();
  GenerateParameters cancelled;
  cancelled.prefill.cancellation = stop.get_token();
  EXPECT_THROW(TokenIterator(prompt({1, 2, 3}), model, std::nullopt, cancelled),
               runtime::CancellationError);
  EXPECT_TRUE(model->prefillChunks.empty());
}

TEST(TokenIteratorTest, AGivenStorageKeepsItsOwnPlan) {
  auto model = std::make_shared<FakeLanguageModel>(FakeLanguageModel::Options{});
  // The caches are made here without parameters, so the storage carries a plan that owes nothing
  // to the settings below.
  auto storage = std::make_shared<KVCacheStorage>(model->newCache(std::nullopt));
  // These settings conflict, but a given storage's plan is used instead.
  const GenerateParameters conflicting{
      .maxTokens = 1, .kvCache = KVCacheConfiguration{}, .kvBits = 4, .temperature = 0};
  TokenIterator iterator(LMInput(prompt({7})), model, storage, std::nullopt, conflicting);
  // The same object is used, not a copy, so the caller can go on reading the storage it passed in.
  EXPECT_EQ(iterator.cacheStorage(), storage);
  EXPECT_EQ(iterator.next(), 8);
}

// Counts what the iterator tells it.
struct Counting final : ValueLogitProcessor<Counting> {
  // The iterator owns the processor, so the log is shared to let the test read it from outside.
  explicit Counting(std::shared_ptr<std::vector<std::string>> log) : log(std::move(log)) {}
  void prompt(const mx::array& p) override { log->push_back("prompt " + std::to_string(p.size())); }
  // Returning the logits unchanged keeps the expected tokens the same as without a processor.
  mx::array process(const mx::array& logits) override {
    log->push_back("process");
    return logits;
  }
  void didSample(const mx::array&) override { log->push_back("didSample"); }
  std::shared_ptr<std::vector<std::string>> log;
};

TEST(TokenIteratorTest, ProcessorSeesThePromptThenEveryPosition) {
  auto log = std::make_shared<std::vector<std::string>>();
  auto model = std::make_shared<FakeLanguageModel>(FakeLanguageModel::Options{});
  const auto components = GenerationComponents{}.appendingLogitProcessor(
      [log] { return std::make_unique<Counting>(log); });
  TokenIterator iterator(prompt({1, 2, 3}), model, std::nullopt,
                         GenerateParameters{.maxTokens = 2, .temperature = 0}, components);
  EXPECT_THAT(*log, ElementsAre("prompt 3", "process", "didSample"));
  drain(iterator);
  // One prompt entry plus process and didSample for three positions: the one sampled at
  // construction and one for each of the two next() calls. The last sample is computed but not
  // handed out.
  EXPECT_EQ(log->size(), 7u);

  // Processor and sampler given directly: no plan, no validation, newCache without parameters.
  log->clear();
  auto direct = std::make_shared<FakeLanguageModel>(FakeLanguageModel::Options{});
  TokenIterator given(LMInput(prompt({1, 2})), direct, std::nullopt, std::nullopt,
                      std::make_unique<Counting>(log), std::make_shared<ArgMaxSampler>(), 512, 1);
  EXPECT_THAT(direct->newCacheCalls, ElementsAre(false));
  EXPECT_EQ(log->front(), "prompt 2");
  // The final constructor argument, 1, is the token limit, so a single token follows the prompt's
  // 2.
  EXPECT_THAT(drain(given), ElementsAre(3));
}

}  // namespace
}  // namespace VantrelCommon
