/*
 * Checks how a prompt is run up to the point where a first token can be sampled. The model's
 * preparation either returns logits for the whole prompt or leaves tokens over; those go to the
 * first pass if there is one, and otherwise back to the caller. A shared event list records
 * progress reports and passes in the order they happen, and the storage's count shows how many
 * tokens were processed. The remaining tests cover an empty prompt and a stop during the pass.
 */
#include "VantrelCommon/generate/iterators/PromptPrefill.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "VantrelCommon/generate/iterators/TokenArrays.h"
#include "runtime/Cancellation.h"
#include "support/FakeLanguageModel.h"
#include "support/RecordedLayers.h"

namespace VantrelCommon {
namespace {

namespace mx = mlx::core;
using test_support::FakeLanguageModel;
using ::testing::ElementsAre;
using Prefill = FakeLanguageModel::Prefill;

// The model's next token is (token + 1) mod 16; the prompt 1, 2, ..., n.
struct Case {
  FakeLanguageModel model;
  // The storage is built from the model's caches, so it must be declared after the model: members
  // are initialized in declaration order.
  KVCacheStorage storage;
  LMInput input;
  PrefillParameters prefill;
  std::vector<std::string> events;

  Case(Prefill kind, int n, int step, int layers = 1)
      : model(FakeLanguageModel::Options{.layers = layers, .prefill = kind}),
        storage(model.newCache(std::nullopt)),
        input(mx::add(mx::arange(n, mx::int32), mx::array(1))) {
    prefill.stepSize = step;
    // The callback keeps a pointer to this object, so a Case must stay where it was built; a copy
    // would still report into the original's events.
    prefill.progress = [this](int done, int total) {
      events.push_back(std::to_string(done) + "/" + std::to_string(total));
    };
  }

  PrepareResult run(bool withPass) {
    // Without withPass the function stays empty, which tells the prefill that no first pass
    // exists.
    FirstPass pass;
    if (withPass) {
      pass = [this](const LMInput::Text& remainder) {
        events.push_back("pass " + std::to_string(remainder.cacheSequenceLength()));
        LMOutput output(model(mx::expand_dims(remainder.tokens, 0), storage.cache()));
        // The pass counts its own tokens: after nine prefilled ones this commit brings the storage
        // to ten.
        storage.commitProcessedTokens(remainder.cacheSequenceLength());
        return output;
      };
    }
    return prefillForFirstToken(model, input, storage, std::nullopt, prefill, "Caller", pass);
  }
};

// The logits at the last position decide, and their largest entry is the token.
std::int64_t firstToken(const PrepareResult& result) {
  const mx::array& logits = result.logits().logits;
  return singleTokenValue(mx::argmax(positionLogits(logits, logits.shape(1) - 1), -1), "test");
}

TEST(PromptPrefillTest, TheTokensThePreparationLeavesRunInTheFirstPassBeforeTheLastReport) {
  Case c(Prefill::chunked, 10, 4);
  const PrepareResult result = c.run(true);
  // The last token is held back, and the other nine are split evenly as 3, 3, 3 rather than 4, 4,
  // 1.
  EXPECT_THAT(c.model.prefillChunks,
              ElementsAre(std::pair(0, 3), std::pair(3, 6), std::pair(6, 9)));
  EXPECT_THAT(c.events, ElementsAre("3/10", "6/10", "9/10", "pass 1", "10/10"));
  EXPECT_EQ(c.storage.processedTokenCount(), 10);
  ASSERT_TRUE(result.isLogits());
  EXPECT_EQ(firstToken(result), 11);
}

TEST(PromptPrefillTest, WithoutAFirstPassTheTokensLeftAreTheCallers) {
  Case c(Prefill::chunked, 10, 4);
  const PrepareResult result = c.run(false);
  // The final report says 10 of 10 although token 10 has not run yet; the processed count of 9 is
  // what tells the caller so.
  EXPECT_THAT(c.events, ElementsAre("3/10", "6/10", "9/10", "10/10"));
  EXPECT_EQ(c.storage.processedTokenCount(), 9);
  ASSERT_TRUE(result.isTokens());
  EXPECT_EQ(tokenValues(result.tokens().tokens), (std::vector<std::int64_t>{10}));
}

TEST(PromptPrefillTest, APreparationThatGivesLogitsCountsTheWholePromptAndRunsNoPass) {
  for (bool withPass : {false, true}) {
    SCOPED_TRACE(withPass);
    Case c(Prefill::wholePrompt, 6, 4);
    const PrepareResult result = c.run(withPass);
    // The whole prompt ran without chunks, so there are no progress reports, and no pass event
    // appears even when a pass was supplied.
    EXPECT_TRUE(c.events.empty());
    EXPECT_EQ(c.storage.processedTokenCount(), 6);
    ASSERT_TRUE(result.isLogits());
    EXPECT_EQ(firstToken(result), 7);
  }
}

TEST(PromptPrefillTest, LogitsWithoutAPositionAreRefusedWithTheCallerNamed) {
  for (Prefill kind : {Prefill::wholePrompt, Prefill::chunked}) {
    // No caches: nothing to write zero positions into.
    Case c(kind, 0, 4, 0);
    // A try block is used because the message matters as well as the type: it must begin with the
    // caller's name.
    try {
      c.run(true);
      ADD_FAILURE() << "an empty prompt was prefilled";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(),
                   "Caller: the model gave no position to sample from (an empty prompt?)");
    }
  }
}

// A prompt the preparation leaves whole to the first pass (no longer than the step) is as long a
// pass as a chunk: a stop that comes while its layers run ends it there, before it is reported
// read, and no layer begins after the one scheduled behind the layer that saw the stop.
TEST(PromptPrefillTest, AStopWhileTheFirstPassesLayersRunEndsThePassThere) {
  constexpr int kLayers = 8;
  Case c(Prefill::chunked, 10, 16, kLayers);
  c.prefill.chunking = PrefillParameters::Chunking::unchunked;
  const auto record = std::make_shared<test_support::LayerRecord>(2);
  // The token comes from the record that the layers write to, so the stop arises while layers run
  // and not before the pass.
  c.prefill.cancellation = record->token();
  const FirstPass pass = [&](const LMInput::Text& remainder) {
    c.events.push_back("pass " + std::to_string(remainder.cacheSequenceLength()));
    mx::array h = mx::zeros({1, 1, remainder.cacheSequenceLength(), 2});
    for (int i = 0; i < kLayers; ++i) {
      // Each layer takes the previous one's output, which makes the eight layers one dependent
      // sequence.
      h = test_support::recordedLayer(h, i, record);
      c.storage.cache()[i]->update(h, h);
    }
    c.storage.commitProcessedTokens(remainder.cacheSequenceLength());
    // These logits do not depend on h, so evaluating them alone would not require any layer; the
    // layers' results are held by the caches.
    return LMOutput(mx::zeros({1, remainder.cacheSequenceLength(), 16}));
  };
  EXPECT_THROW(
      prefillForFirstToken(c.model, c.input, c.storage, std::nullopt, c.prefill, "Caller", pass),
      runtime::CancellationError);
  // The pass was entered, but the missing 10/10 shows that the prompt was never reported as read.
  EXPECT_THAT(c.events, ElementsAre("pass 10"));
  EXPECT_LE(record->ran().size(), 4u);
  EXPECT_LE(record->begunAfterStop(), 1);
}

}  // namespace
}  // namespace VantrelCommon
