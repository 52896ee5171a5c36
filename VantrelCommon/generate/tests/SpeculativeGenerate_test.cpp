// The streaming entry points with a draft model or a multi-token-prediction drafter: they stream
// what plain generation streams, report their draft counts, throw their iterator's set-up errors
// before any stream exists, and give the caches back to the tokens handed out when the stream
// ends, also when the consumer stops listening.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VantrelCommon/cache/ArraysCache.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/generate/Evaluate.h"
#include "VantrelCommon/generate/tests/support/OracleDrafters.h"
#include "VantrelCommon/generate/tests/support/ScriptedGeneration.h"
#include "VantrelCommon/generate/tests/support/StepGate.h"
#include "VantrelCommon/generate/tests/support/TinyLlama.h"

namespace VantrelCommon {
namespace {

namespace mx = mlx::core;
using test_support::FakeLanguageModel;
using test_support::PieceTokenizer;

constexpr int kVocabulary = 258;

GenerateParameters greedy(std::optional<int> maxTokens = std::nullopt) {
  GenerateParameters parameters{.temperature = 0};
  parameters.maxTokens = maxTokens;
  return parameters;
}

std::shared_ptr<PieceTokenizer> tokenizer() {
  return std::make_shared<PieceTokenizer>(std::vector<std::string>{"</s>"}, "</s>");
}

// After the prompt "aaa" the target writes b, c, d, ...; the draft model agrees except for the
// token after each position in `wrongAfter`.
std::shared_ptr<FakeLanguageModel> target(std::function<void(int)> onStep = nullptr) {
  return std::make_shared<FakeLanguageModel>(FakeLanguageModel::Options{
      .vocabulary = kVocabulary, .incrementAt = [onStep = std::move(onStep)](int p) {
        if (onStep) onStep(p);
        return 1;
      }});
}
std::shared_ptr<FakeLanguageModel> draft(std::set<int> wrongAfter = {}) {
  return std::make_shared<FakeLanguageModel>(FakeLanguageModel::Options{
      .vocabulary = kVocabulary, .incrementAt = [wrongAfter = std::move(wrongAfter)](int p) {
        return wrongAfter.contains(p) ? 2 : 1;
      }});
}

struct Outcome {
  std::string text;
  std::optional<GenerateCompletionInfo> info;
};

Outcome read(GenerationStream<Generation> stream) {
  Outcome outcome;
  for (const auto& element : stream.collect()) {
    EXPECT_FALSE(outcome.info) << "an element after the completion record";
    if (auto chunk = element.chunk()) outcome.text += *chunk;
    if (auto info = element.info()) outcome.info = info;
  }
  return outcome;
}

std::vector<std::int64_t> tokens(GenerationStream<TokenGeneration> stream,
                                 std::optional<GenerateCompletionInfo>* info = nullptr) {
  std::vector<std::int64_t> ids;
  for (const auto& element : stream.collect()) {
    if (auto token = element.token()) ids.push_back(*token);
    if (auto record = element.info(); record && info) *info = record;
  }
  return ids;
}

TEST(SpeculativeGenerateTest, TheDraftModelFormsStreamWhatPlainGenerationStreams) {
  const auto context = test_support::scriptedContext(target(), tokenizer());
  const auto prompt = test_support::scriptedPrompt();
  for (int numDraftTokens : {1, 3, 5}) {
    SCOPED_TRACE(numDraftTokens);
    const auto outcome = read(generate(prompt, std::nullopt, std::nullopt, greedy(8), context,
                                       draft({4, 7}), std::nullopt, numDraftTokens));
    EXPECT_EQ(outcome.text, "bcdefghi");
    ASSERT_TRUE(outcome.info);
    EXPECT_EQ(outcome.info->stopReason, GenerateStopReason::length);
    EXPECT_EQ(outcome.info->generationTokenCount, 8);
    EXPECT_EQ(outcome.info->promptTokenCount, 3);
    ASSERT_TRUE(outcome.info->speculativeDecodingTelemetry);
    EXPECT_GT(outcome.info->speculativeDecodingTelemetry->draftTokenCount, 0);
    EXPECT_EQ(outcome.info->proposedDraftTokens, std::nullopt);

    std::optional<GenerateCompletionInfo> info;
    EXPECT_EQ(tokens(generateTokens(prompt, std::nullopt, std::nullopt, greedy(8), context,
                                    draft({4, 7}), std::nullopt, numDraftTokens),
                     &info),
              (std::vector<std::int64_t>{'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'}));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->stopReason, GenerateStopReason::length);
  }
}

// A stop string in the middle of a round ends the loop with tokens the draft model proposed and
// the main model accepted still unread: the caches are trimmed back to the tokens handed out.
TEST(SpeculativeGenerateTest, AStopInsideARoundTrimsTheCachesToWhatWasHandedOut) {
  const auto context = test_support::scriptedContext(
      target(), tokenizer(),
      ModelConfiguration::fromDirectory("/m", {.stopStrings = std::set<std::string>{"ef"}}));
  const KVCacheList mainCache{std::make_shared<KVCacheSimple>()};
  const KVCacheList draftCache{std::make_shared<KVCacheSimple>()};
  const auto outcome = read(generate(test_support::scriptedPrompt(), mainCache, std::nullopt,
                                     greedy(), context, draft(), draftCache, 6));
  EXPECT_EQ(outcome.text, "bcd");
  ASSERT_TRUE(outcome.info);
  EXPECT_EQ(outcome.info->stopReason, GenerateStopReason::stop);
  EXPECT_EQ(outcome.info->generationTokenCount, 5);  // b, c, d, e, f
  // The round fed b and the six proposals c to h (positions 3 to 9); what stays is the prompt
  // and the five tokens handed out.
  EXPECT_EQ(mainCache[0]->offset(), 3 + 5);
  EXPECT_EQ(draftCache[0]->offset(), 3 + 5);
}

TEST(SpeculativeGenerateTest, SetUpErrorsAreThrownBeforeAnyStream) {
  auto main = target();
  auto drafting = draft();
  const auto context = test_support::scriptedContext(main, tokenizer());
  const auto prompt = test_support::scriptedPrompt();
  const KVCacheList untrimmable{std::make_shared<MambaCache>()};
  for (bool tokenForm : {false, true}) {
    try {
      if (tokenForm) {
        generateTokens(prompt, std::nullopt, std::nullopt, greedy(), context, drafting, untrimmable,
                       2);
      } else {
        generate(prompt, std::nullopt, std::nullopt, greedy(), context, drafting, untrimmable, 2);
      }
      ADD_FAILURE() << "no error";
    } catch (const KVCacheError& error) {
      EXPECT_EQ(error.message(), "Speculative decoding requires trimmable KV caches.");
    }
  }
  EXPECT_THROW(
      generate(prompt, std::nullopt, std::nullopt, greedy(), context, drafting, std::nullopt, 0),
      std::invalid_argument);
  EXPECT_TRUE(main->stepLengths.empty());
  EXPECT_TRUE(drafting->stepLengths.empty());

  auto drafter = std::make_shared<test_support::OracleMTPDrafter>(test_support::Oracle{});
  EXPECT_THROW(generate(prompt, std::nullopt, greedy(), context, drafter, 1),
               std::invalid_argument);
  EXPECT_THROW(generateTokens(prompt, std::nullopt, greedy(), context, drafter, 1),
               std::invalid_argument);
  EXPECT_TRUE(main->stepLengths.empty());
}

// Without a token limit only the cancellation can end this generation; the ticket the loop runs
// in shows when it has.
TEST(SpeculativeGenerateTest, AConsumerThatStopsListeningEndsTheGenerationWithTrimmedCaches) {
  test_support::StepGate gate;
  const auto context = test_support::scriptedContext(target([&](int p) {
                                                       if (p >= 3) gate.pass(p);
                                                     }),
                                                     tokenizer());
  WiredMemoryManager manager([](std::size_t limit) { return limit; });
  auto ticket = std::make_shared<WiredMemoryTicket>(1, std::make_shared<WiredSumPolicy>(), manager);
  const KVCacheList mainCache{std::make_shared<KVCacheSimple>()};
  const KVCacheList draftCache{std::make_shared<KVCacheSimple>()};
  auto stream = generate(test_support::scriptedPrompt(), mainCache, std::nullopt, greedy(), context,
                         draft(), draftCache, 2, {}, ticket);
  gate.open(100);
  EXPECT_EQ(stream.next()->chunk(), "b");
  // The worker is inside the ticket before the consumer leaves; cancelled while still waiting
  // for admission it would run outside it, and the ticket would show nothing.
  for (int i = 0; i < 400 && !ticket->isActive(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(ticket->isActive());
  stream.cancel();
  gate.open(1000);
  for (int i = 0; i < 400 && ticket->isActive(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(ticket->isActive());
  EXPECT_LT(gate.passed(), 1100);
  // Both caches end at the committed position, but for the one input token the draft model may
  // still have pending (the last proposal of a round the main model accepted whole), which it
  // feeds at the start of its next round. Where the cancel lands decides which.
  EXPECT_GE(mainCache[0]->offset(), draftCache[0]->offset());
  EXPECT_LE(mainCache[0]->offset() - draftCache[0]->offset(), 1);
}

TEST(SpeculativeGenerateTest, TheDrafterFormsStreamWhatPlainGenerationStreams) {
  const int kTokens = 12;
  auto model =
      std::make_shared<test_support::TinyLlama>(test_support::TinyLlama::Options{.seed = 5});
  const auto context = test_support::scriptedContext(
      model, std::make_shared<PieceTokenizer>(std::vector<std::string>{}));
  const mx::array promptTokens =
      mx::random::randint(0, model->vocabulary(), {7}, mx::int32, mx::random::key(5));
  const LMInput prompt(promptTokens);

  std::optional<GenerateCompletionInfo> info;
  const auto plainTokens =
      tokens(generateTokens(prompt, std::nullopt, std::nullopt, greedy(kTokens), context), &info);
  ASSERT_EQ(plainTokens.size(), static_cast<std::size_t>(kTokens));
  const auto plainText =
      read(generate(prompt, std::nullopt, std::nullopt, greedy(kTokens), context)).text;

  std::vector<std::int64_t> sequence;
  for (int i = 0; i < 7; ++i) sequence.push_back(promptTokens.data<std::int32_t>()[i]);
  sequence.insert(sequence.end(), plainTokens.begin(), plainTokens.end());
  const auto drafter = [&] {
    return std::make_shared<test_support::OracleMTPDrafter>(
        test_support::Oracle{.sequence = sequence, .vocabulary = 64, .agreement = 0.5});
  };

  const auto outcome = read(generate(prompt, std::nullopt, greedy(kTokens), context, drafter(), 4));
  EXPECT_EQ(outcome.text, plainText);
  ASSERT_TRUE(outcome.info);
  EXPECT_EQ(outcome.info->stopReason, GenerateStopReason::length);
  EXPECT_EQ(outcome.info->generationTokenCount, kTokens);
  ASSERT_TRUE(outcome.info->proposedDraftTokens);
  ASSERT_TRUE(outcome.info->acceptedDraftTokens);
  EXPECT_GT(*outcome.info->proposedDraftTokens, 0);
  EXPECT_GT(*outcome.info->acceptedDraftTokens, 0);
  EXPECT_LT(*outcome.info->acceptedDraftTokens, *outcome.info->proposedDraftTokens);
  EXPECT_EQ(outcome.info->passthroughReason, std::nullopt);

  info.reset();
  EXPECT_EQ(
      tokens(generateTokens(prompt, std::nullopt, greedy(kTokens), context, drafter(), 4), &info),
      plainTokens);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->proposedDraftTokens);
}

}  // namespace
}  // namespace VantrelCommon
