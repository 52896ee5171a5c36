#include "VantrelCommon/generate/iterators/SpeculativeTokenIterator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "VantrelCommon/cache/ArraysCache.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/RotatingKVCache.h"
#include "VantrelCommon/generate/iterators/TokenIterator.h"
#include "support/FakeLanguageModel.h"
#include "support/TinyLlama.h"
#include "test-support/ArrayValues.h"

namespace VantrelCommon {
namespace {

namespace mx = mlx::core;
using test_support::FakeLanguageModel;
using test_support::TinyLlama;
using ::testing::ElementsAre;
using Prefill = FakeLanguageModel::Prefill;

// The target gives token p + 1 at position p after the prompt 1, 2, 3 (prompt positions 0 to 2).
mx::array prompt123() {
  return mx::array({1, 2, 3}, {3}, mx::int32);
}

std::shared_ptr<FakeLanguageModel> target(Prefill prefill = Prefill::chunked) {
  return std::make_shared<FakeLanguageModel>(
      FakeLanguageModel::Options{.vocabulary = 64, .prefill = prefill});
}

// A draft model that agrees with the target except for the tokens after the given positions.
std::shared_ptr<FakeLanguageModel> draft(std::set<int> wrongAfter,
                                         Prefill prefill = Prefill::chunked) {
  return std::make_shared<FakeLanguageModel>(FakeLanguageModel::Options{
      .vocabulary = 64, .prefill = prefill, .incrementAt = [wrongAfter](int p) {
        return wrongAfter.count(p) ? 2 : 1;
      }});
}

std::vector<std::int64_t> take(SpeculativeTokenIterator& iterator, int n) {
  std::vector<std::int64_t> out;
  for (int i = 0; i < n; ++i) {
    auto token = iterator.next();
    if (!token) break;
    out.push_back(*token);
  }
  return out;
}

int mainPosition(const SpeculativeTokenIterator& it) {
  return it.mainCacheStorage()->processedTokenCount();
}
int draftPosition(const SpeculativeTokenIterator& it) {
  return it.draftCacheStorage()->processedTokenCount();
}

const GenerateParameters kGreedy{.temperature = 0};

// One round of four proposals, scripted: what it yields, what stays in each cache and what the
// iterator reports as committed.
TEST(SpeculativeTokenIteratorTest, OneRoundByAcceptancePattern) {
  struct Case {
    const char* name;
    std::set<int> wrongAfter;  // positions whose following draft token is wrong
    std::vector<std::int64_t> yielded;
    int mainPosition;   // after the round (trimmed)
    int draftPosition;  // after the round (trimmed)
    int mainCommitted, draftCommitted;
    int draftPendingLength;
  };
  // Prompt positions 0 to 2; the main model feeds position 2 (token 3) in the round.
  const Case cases[] = {
      {"all accepted", {}, {4, 5, 6, 7, 8}, 7, 6, 4, 3, 2},
      {"first rejected", {2}, {4}, 3, 3, 0, 0, 1},
      {"two accepted", {4}, {4, 5, 6}, 5, 5, 2, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpeculativeTokenIterator it(LMInput(prompt123()), target(), draft(c.wrongAfter), std::nullopt,
                                std::nullopt, std::nullopt, kGreedy, 4);
    EXPECT_EQ(mainPosition(it), 2);
    EXPECT_EQ(draftPosition(it), 2);
    EXPECT_FALSE(it.speculativeDecodingTelemetry());
    EXPECT_EQ(take(it, static_cast<int>(c.yielded.size())), c.yielded);
    EXPECT_EQ(mainPosition(it), c.mainPosition);
    EXPECT_EQ(draftPosition(it), c.draftPosition);
    EXPECT_EQ(it.mainCacheStorage()->cache().front()->offset(), c.mainPosition);
    EXPECT_EQ(it.draftCacheStorage()->cache().front()->offset(), c.draftPosition);
    EXPECT_EQ(it.mainCommittedPendingTokenCount(), c.mainCommitted);
    EXPECT_EQ(it.draftCommittedPendingTokenCount(), c.draftCommitted);
    EXPECT_EQ(it.draftPendingInput().cacheSequenceLength(), c.draftPendingLength);
    const auto telemetry = it.speculativeDecodingTelemetry();
    ASSERT_TRUE(telemetry);
    EXPECT_EQ(telemetry->roundCount, 1);
    EXPECT_EQ(telemetry->draftTokenCount, 4);
    EXPECT_EQ(telemetry->acceptedDraftTokenCount, static_cast<int>(c.yielded.size()) - 1);
    EXPECT_EQ(telemetry->draftModelCallCount, 4);
    EXPECT_EQ(telemetry->targetVerifiedTokenCount, 5);
    EXPECT_EQ(telemetry->emittedTokenCount, static_cast<int>(c.yielded.size()));
  }
}

TEST(SpeculativeTokenIteratorTest, TheLastRoundDraftsOnlyWhatTheLimitLeaves) {
  GenerateParameters parameters = kGreedy;
  parameters.maxTokens = 10;
  SpeculativeTokenIterator it(LMInput(prompt123()), target(), draft({}), std::nullopt, std::nullopt,
                              std::nullopt, parameters, 3);
  EXPECT_EQ(take(it, 20), (std::vector<std::int64_t>{4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
  EXPECT_FALSE(it.next());
  const auto telemetry = *it.speculativeDecodingTelemetry();
  // Rounds of 3, 3 and 2 proposals (8 emitted before the last round).
  EXPECT_EQ(telemetry.roundCount, 3);
  EXPECT_EQ(telemetry.draftTokenCount, 8);
  EXPECT_EQ(it.tokenCount(), 10);
}

TEST(SpeculativeTokenIteratorTest, FinalizingGivesBackQueuedPositionsNeverReturned) {
  struct Case {
    std::set<int> wrongAfter;
    int taken;
    int mainPosition, draftPosition;  // after finalizing
  };
  const Case cases[] = {
      // Two accepted, one of three taken: one position back on each side.
      {{4}, 1, 4, 4},
      // All four accepted, two of five taken: two back from the main, one from the draft.
      {{}, 2, 5, 5},
      // Everything taken: nothing to give back.
      {{4}, 3, 5, 5},
  };
  for (const Case& c : cases) {
    SpeculativeTokenIterator it(LMInput(prompt123()), target(), draft(c.wrongAfter), std::nullopt,
                                std::nullopt, std::nullopt, kGreedy, 4);
    take(it, c.taken);
    it.finalizeGeneration();
    EXPECT_EQ(mainPosition(it), c.mainPosition) << c.taken;
    EXPECT_EQ(draftPosition(it), c.draftPosition) << c.taken;
  }
}

// Whatever each model's preparation consumes, the draft model's first input ends with the
// token the main model emits (or the prompt's last one), never with a token it sampled itself:
// here the draft model is wrong only about the token after the prompt, so a draft fed its own
// sample there would stay one position out of step and reject every later proposal.
TEST(SpeculativeTokenIteratorTest, TheDraftModelStartsFromWhatTheMainModelEmits) {
  for (Prefill mainPrefill : {Prefill::chunked, Prefill::wholePrompt}) {
    for (Prefill draftPrefill : {Prefill::chunked, Prefill::wholePrompt}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(mainPrefill)) + "/" +
                   std::to_string(static_cast<int>(draftPrefill)));
      GenerateParameters parameters = kGreedy;
      parameters.maxTokens = 13;
      SpeculativeTokenIterator it(LMInput(prompt123()), target(mainPrefill),
                                  draft({2}, draftPrefill), std::nullopt, std::nullopt,
                                  std::nullopt, parameters, 3);
      std::vector<std::int64_t> tokens;
      int rounds = 0;
      while (auto token = it.next()) {
        tokens.push_back(*token);
        const auto telemetry = it.speculativeDecodingTelemetry();
        if (telemetry && telemetry->roundCount != rounds) {
          rounds = telemetry->roundCount;
          // Between rounds the draft model is level with the main model, or one behind after
          // a fully accepted round (its last proposal waits in its pending input).
          const int behind =
              it.draftCommittedPendingTokenCount() < it.mainCommittedPendingTokenCount() ? 1 : 0;
          EXPECT_EQ(draftPosition(it) + behind, mainPosition(it)) << "round " << rounds;
        }
      }
      EXPECT_EQ(tokens, (std::vector<std::int64_t>{4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
      const auto telemetry = *it.speculativeDecodingTelemetry();
      // Only the draft model's guess after the prompt can fail, and only when the main model
      // did not already emit that token at prefill.
      const int rejected = mainPrefill == Prefill::chunked ? 3 : 0;
      EXPECT_EQ(telemetry.rejectedDraftTokenCount(), rejected);
    }
  }
}

TEST(SpeculativeTokenIteratorTest, SetUpRefusals) {
  // No proposals per round would end the generation at once, looking like a normal end.
  for (int n : {0, -2}) {
    try {
      SpeculativeTokenIterator(LMInput(prompt123()), target(), draft({}), std::nullopt,
                               std::nullopt, std::nullopt, kGreedy, n);
      ADD_FAILURE() << "accepted " << n;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()),
                "Speculative decoding requires numDraftTokens >= 1; "
                "received " +
                    std::to_string(n) + ".");
    }
  }

  auto expectKVCacheError = [](auto&& make, const std::string& message) {
    try {
      make();
      ADD_FAILURE() << "no error";
    } catch (const KVCacheError& error) {
      EXPECT_EQ(error.message(), message);
    }
  };
  auto main = target();
  auto drafting = draft({});
  // Storages at different positions.
  auto ahead = std::make_shared<KVCacheSimple>();
  ahead->update(mx::zeros({1, 1, 2, 2}), mx::zeros({1, 1, 2, 2}));
  expectKVCacheError(
      [&] {
        SpeculativeTokenIterator(LMInput(prompt123()), main, drafting, KVCacheList{ahead},
                                 std::nullopt, std::nullopt, kGreedy, 2);
      },
      "Speculative caches must represent the same processed-token position.");
  // A state-space cache cannot be trimmed.
  expectKVCacheError(
      [&] {
        SpeculativeTokenIterator(LMInput(prompt123()), main, drafting, std::nullopt,
                                 KVCacheList{std::make_shared<MambaCache>()}, std::nullopt, kGreedy,
                                 2);
      },
      "Speculative decoding requires trimmable KV caches.");
  EXPECT_TRUE(main->stepLengths.empty());
  EXPECT_TRUE(drafting->stepLengths.empty());
}

TEST(SpeculativeTokenIteratorTest, DiscardingNeverGoesBelowZero) {
  SpeculativeTokenIterator it(LMInput(prompt123()), target(), draft({}), std::nullopt, std::nullopt,
                              std::nullopt, kGreedy, 2);
  it.discardGeneratedToken();
  EXPECT_EQ(it.tokenCount(), 0);
  take(it, 2);
  it.discardGeneratedToken();
  EXPECT_EQ(it.tokenCount(), 1);
}

// A rotating cache stops being trimmable once its window fills: from then on a round's rejected
// positions could not be given back, so the iterator stops drafting instead of keeping them.
TEST(SpeculativeTokenIteratorTest, StopsDraftingBeforeAWindowCannotGiveBackPositions) {
  auto rotating = [] { return KVCacheList{std::make_shared<RotatingKVCache>(12, 0)}; };
  GenerateParameters parameters = kGreedy;
  parameters.maxTokens = 30;
  SpeculativeTokenIterator it(LMInput(prompt123()), target(), draft({6, 9}), rotating(), rotating(),
                              std::nullopt, parameters, 4);
  std::vector<std::int64_t> tokens = take(it, 40);
  ASSERT_EQ(tokens.size(), 30u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(tokens[i], 4 + i) << i;
  EXPECT_FALSE(it.isDrafting());
  EXPECT_EQ(mainPosition(it), 32);
}

// The property that matters: with a greedy sampler, speculative decoding yields exactly the tokens
// of plain decoding with the main model, whatever the draft model proposes, and the main caches
// hold the same positions with the same contents.
TEST(SpeculativeTokenIteratorTest, GreedyOutputEqualsPlainDecoding) {
  struct Setting {
    const char* name;
    GenerateParameters parameters;
    float draftNoise;  // 0.05 agrees about half of the time, 0 always
    std::vector<std::uint64_t> seeds;
  };
  GenerateParameters penalised = kGreedy;
  penalised.repetitionPenalty = 1.3f;
  GenerateParameters windowed = kGreedy;
  windowed.maxKVSize = 20;
  const Setting settings[] = {
      {"plain", kGreedy, 0.05f, {3, 11, 17}},
      {"same weights", kGreedy, 0.0f, {3}},
      {"penalties", penalised, 0.05f, {3}},
      {"rotating window", windowed, 0.05f, {11}},
  };
  const int kTokens = 20;
  for (const Setting& setting : settings) {
    for (std::uint64_t seed : setting.seeds) {
      auto main = std::make_shared<TinyLlama>(TinyLlama::Options{.seed = seed});
      const mx::array prompt =
          mx::random::randint(0, main->vocabulary(), {9}, mx::int32, mx::random::key(seed));
      GenerateParameters parameters = setting.parameters;
      parameters.maxTokens = kTokens;
      parameters.prefill.stepSize = 4;
      TokenIterator plain(prompt, main, std::nullopt, parameters);
      std::vector<std::int64_t> expected;
      while (auto token = plain.next()) expected.push_back(*token);

      auto drafting = std::make_shared<TinyLlama>(
          TinyLlama::Options{.seed = seed, .noise = setting.draftNoise, .noiseSeed = seed + 5});
      for (int numDraft = 1; numDraft <= 6; ++numDraft) {
        SCOPED_TRACE(std::string(setting.name) + " seed " + std::to_string(seed) + " draft " +
                     std::to_string(numDraft));
        SpeculativeTokenIterator it(LMInput(prompt), main, drafting, std::nullopt, std::nullopt,
                                    std::nullopt, parameters, numDraft);
        std::vector<std::int64_t> tokens;
        while (auto token = it.next()) tokens.push_back(*token);
        EXPECT_EQ(tokens, expected);
        it.finalizeGeneration();

        // The main cache holds the prompt and every token but the pending last one, as the
        // plain iterator's holds the prompt and every token; the common positions agree.
        const auto& mine = *it.mainCacheStorage();
        // A round whose last token is not taken leaves its accepted tokens all in the cache.
        EXPECT_GE(mine.processedTokenCount(), 9 + kTokens - 1);
        EXPECT_LE(mine.processedTokenCount(), 9 + kTokens);
        const auto& plainCache = plain.cacheStorage()->cache();
        for (std::size_t layer = 0; layer < plainCache.size(); ++layer) {
          auto a = mine.cache()[layer]->state();
          auto b = plainCache[layer]->state();
          ASSERT_EQ(a.size(), b.size());
          for (std::size_t i = 0; i < a.size(); ++i) {
            const int kept = std::min(a[i].shape(2), b[i].shape(2));
            if (!setting.parameters.maxKVSize) {
              ASSERT_GE(kept, 9 + kTokens - 1);
            }
            const mx::array x =
                mx::slice(a[i], {0, 0, 0, 0}, {a[i].shape(0), a[i].shape(1), kept, a[i].shape(3)});
            const mx::array y =
                mx::slice(b[i], {0, 0, 0, 0}, {b[i].shape(0), b[i].shape(1), kept, b[i].shape(3)});
            if (!setting.parameters.maxKVSize) {
              EXPECT_LT(mx::max(mx::abs(x - y)).item<float>(), 1e-4f) << "layer " << layer;
            }
          }
        }
        if (setting.draftNoise == 0) {
          EXPECT_EQ(it.speculativeDecodingTelemetry()->rejectedDraftTokenCount(), 0);
        }
      }
    }
  }
}

}  // namespace
}  // namespace VantrelCommon
