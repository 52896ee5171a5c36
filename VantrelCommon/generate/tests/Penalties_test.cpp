/*
 * Checks the ring that holds recent token ids and the penalties that read it to change logits. A
 * ring or processor takes a prompt first and then sampled tokens one at a time, and the logits are
 * changed according to what the window holds at that moment. The expected values are small enough
 * to work out by hand. The last test joins processors into a chain, where one's output is the next
 * one's input, and shows that a copied chain keeps its own state.
 */
#include "VantrelCommon/generate/sampling/Penalties.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <vector>

#include "VantrelCommon/generate/sampling/LogitProcessor.h"
#include "VantrelCommon/generate/sampling/TokenRing.h"
#include "test-support/ArrayValues.h"

namespace VantrelCommon {
namespace {

namespace mx = mlx::core;
using test_support::floatValues;
using test_support::indexValues;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The end of arange is exclusive, so tokens(1, 5) gives 1, 2, 3, 4, 5.
mx::array tokens(int first, int count) {
  return mx::arange(first, first + count, mx::int32);
}
mx::array token(int id) {
  return mx::array({static_cast<std::uint32_t>(id)});
}

// A ring without tokens has no window, which becomes an empty vector here. The ids come in storage
// order, which stops being age order once the ring wraps.
std::vector<std::uint32_t> valid(const TokenRing& ring) {
  auto window = ring.window();
  return window ? indexValues(*window) : std::vector<std::uint32_t>{};
}

TEST(TokenRingTest, PromptsAndAppendsFillTheRingAndWrap) {
  TokenRing ring(20);
  ring.loadPrompt(tokens(1, 5));
  EXPECT_EQ(ring.count, 5);
  EXPECT_EQ(ring.writeIndex, 5);
  EXPECT_THAT(valid(ring), ElementsAre(1, 2, 3, 4, 5));
  // Fifteen appends take the count from 5 to 20, and the write index wraps from 20 back to 0.
  for (int t = 6; t <= 20; ++t) ring.append(token(t));
  EXPECT_EQ(ring.count, 20);
  EXPECT_EQ(ring.writeIndex, 0);
  ring.append(token(21));
  // The first prompt token is the one overwritten.
  auto window = valid(ring);
  EXPECT_EQ(window.front(), 21u);
  EXPECT_EQ(window[1], 2u);
  EXPECT_EQ(ring.buffer.shape(), mx::Shape{20});

  // A longer prompt keeps its last tokens; one of exactly the capacity fills the ring.
  TokenRing longer(20);
  // The prompt has a batch axis of one here; of its 30 tokens the last 20, 11 to 30, must remain.
  longer.loadPrompt(mx::reshape(tokens(1, 30), {1, 30}));
  EXPECT_EQ(longer.count, 20);
  EXPECT_EQ(longer.writeIndex, 0);
  EXPECT_THAT(valid(longer), ElementsAreArray(indexValues(tokens(11, 20))));
  TokenRing exact(20);
  exact.loadPrompt(tokens(1, 20));
  EXPECT_EQ(exact.count, 20);
  EXPECT_EQ(exact.writeIndex, 0);
  // A new prompt replaces the content.
  exact.loadPrompt(tokens(7, 2));
  EXPECT_THAT(valid(exact), ElementsAre(7, 8));
  TokenRing empty(4);
  EXPECT_FALSE(empty.window());
}

TEST(PenaltyTest, PenaltyArithmetic) {
  const mx::array logits = mx::array({4.0f, -4.0f, 0.0f, 1.0f, 2.0f}, {1, 5});
  // Tokens 0, 1 and 2 seen; token 0 three times.
  const mx::array seen = mx::array({0, 1, 2, 0, 0}, mx::int32);

  RepetitionContext repetition(2.0f, 20);
  repetition.prompt(seen);
  // A positive logit is divided and a negative one multiplied, so both get less likely: 4 / 2 = 2
  // and -4 × 2 = -8. Token 0 is penalized once although it was seen three times.
  EXPECT_THAT(floatValues(repetition.process(logits)), ElementsAre(2.0f, -8.0f, 0.0f, 1.0f, 2.0f));

  PresencePenaltyContext presence(0.5f, 20);
  presence.prompt(seen);
  // The penalty is subtracted once for a seen token, however often it occurs: 4 - 0.5 = 3.5.
  EXPECT_THAT(floatValues(presence.process(logits)), ElementsAre(3.5f, -4.5f, -0.5f, 1.0f, 2.0f));

  FrequencyPenaltyContext frequency(0.5f, 20);
  frequency.prompt(seen);
  // Here the number of occurrences counts: token 0 loses 3 × 0.5 and ends at 2.5, tokens 1 and 2
  // lose 0.5.
  EXPECT_THAT(floatValues(frequency.process(logits)), ElementsAre(2.5f, -4.5f, -0.5f, 1.0f, 2.0f));
  // The window applies to every row.
  const mx::array rows = mx::concatenate({logits, logits}, 0);
  EXPECT_THAT(floatValues(repetition.process(rows)),
              ElementsAre(2.0f, -8.0f, 0.0f, 1.0f, 2.0f, 2.0f, -8.0f, 0.0f, 1.0f, 2.0f));
  // With five logits to a row, flat index 6 is token 1 of the second row, and index 5 below is its
  // token 0.
  EXPECT_EQ(floatValues(presence.process(rows))[6], -4.5f);
  EXPECT_EQ(floatValues(frequency.process(rows))[5], 2.5f);
  // bfloat16 logits come out as float32, the frequency penalty's type.
  EXPECT_EQ(frequency.process(mx::astype(logits, mx::bfloat16)).dtype(), mx::float32);

  // Empty rings leave the logits as they are.
  std::vector<std::unique_ptr<LogitProcessor>> empty;
  empty.push_back(std::make_unique<RepetitionContext>(2.0f, 4));
  empty.push_back(std::make_unique<PresencePenaltyContext>(1.0f, 4));
  empty.push_back(std::make_unique<FrequencyPenaltyContext>(1.0f, 4));
  for (auto& p : empty) EXPECT_EQ(floatValues(p->process(logits)), floatValues(logits));
}

TEST(PenaltyTest, ProcessorAppliesRepetitionPresenceThenFrequency) {
  const mx::array logits = mx::array({4.0f, -4.0f, 3.0f}, {1, 3});
  // The order shows in the result: subtracting the frequency penalty before dividing would give
  // token 0 (4 - 2) / 2 = 1 instead of 0. The absent presence penalty is skipped.
  PenaltyProcessor processor(RepetitionContext(2.0f, 8), std::nullopt,
                             FrequencyPenaltyContext(1.0f, 8));
  processor.prompt(mx::array({0, 1}, mx::int32));
  processor.didSample(token(0));
  // Token 0: 4 / 2 - 2 × 1; token 1: -4 × 2 - 1.
  EXPECT_THAT(floatValues(processor.process(logits)), ElementsAre(0.0f, -9.0f, 3.0f));
  // A window of one context size only holds the newest token.
  PenaltyProcessor short_(std::nullopt, PresencePenaltyContext(1.0f, 1));
  short_.prompt(mx::array({0, 1}, mx::int32));
  EXPECT_THAT(floatValues(short_.process(logits)), ElementsAre(4.0f, -5.0f, 3.0f));
}

// Records the calls it receives; copies record into their own list.
struct Recorder final : ValueLogitProcessor<Recorder> {
  explicit Recorder(float shift) : shift(shift) {}
  void prompt(const mx::array&) override { calls.push_back("prompt"); }
  mx::array process(const mx::array& logits) override {
    calls.push_back("process");
    // The shift makes the recorder's place in a chain visible in the logits.
    return logits + mx::array(shift);
  }
  void didSample(const mx::array&) override { calls.push_back("didSample"); }
  float shift;
  std::vector<std::string> calls;
};

TEST(PenaltyTest, ChainsRunInOrderAndCopiesAreIndependent) {
  std::vector<std::unique_ptr<LogitProcessor>> list;
  list.push_back(std::make_unique<Recorder>(1.0f));
  list.push_back(std::make_unique<RepetitionContext>(2.0f, 4));
  ChainedLogitProcessor chain(std::move(list));
  chain.prompt(mx::array({0}, mx::int32));
  // Token 0: (4 + 1) / 2: the recorder runs first.
  EXPECT_THAT(floatValues(chain.process(mx::array({4.0f, 1.0f}, {1, 2}))), ElementsAre(2.5f, 2.0f));

  auto copy = chain.copy();
  // The sampled token goes through the copied chain to both of its processors: the recorder notes
  // the call and the ring takes token 1.
  copy->didSample(token(1));
  auto& copied = static_cast<ChainedLogitProcessor&>(*copy);
  EXPECT_EQ(static_cast<Recorder&>(*copied.processors[0]).calls.back(), "didSample");
  EXPECT_EQ(static_cast<Recorder&>(*chain.processors[0]).calls.back(), "process");
  // The copy's ring saw token 1, the original's did not.
  EXPECT_THAT(floatValues(copy->process(mx::array({4.0f, 1.0f}, {1, 2}))), ElementsAre(2.5f, 1.0f));
  // Token 1 gives (1 + 1) / 2 = 1 in the copy but stays at 1 + 1 = 2 here, so the rings are not
  // shared.
  EXPECT_THAT(floatValues(chain.process(mx::array({4.0f, 1.0f}, {1, 2}))), ElementsAre(2.5f, 2.0f));
}

}  // namespace
}  // namespace VantrelCommon
