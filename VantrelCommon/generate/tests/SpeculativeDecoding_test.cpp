/*
 * Checks the arithmetic around speculative decoding without running a model. A memory policy adds
 * up model sizes and a reserve, compares the total with an optional limit, and its action decides
 * what happens when the total is over. A telemetry value gathers counts round by round and derives
 * rates from them. The cases centre on the edges: exact fits, missing limits, negative or
 * oversized input, and rates with nothing counted yet.
 */
#include <gtest/gtest.h>

#include <limits>
#include <unordered_set>

#include "VantrelCommon/generate/iterators/SpeculativeDecodingTelemetry.h"
#include "VantrelCommon/generate/memory/SpeculativeDecodingMemoryPolicy.h"

namespace VantrelCommon {
namespace {

using Action = SpeculativeDecodingMemoryAction;

TEST(SpeculativeDecodingMemoryPolicyTest, BudgetAndActions) {
  const SpeculativeDecodingMemoryPolicy policy{.limitBytes = 100, .additionalBytes = 10};
  const auto fits = policy.evaluate(60, 30);
  // 60 + 30 + 10 reaches the limit of 100 exactly, and an exact fit still counts as within budget.
  EXPECT_EQ(fits.estimatedBytes(), 100);
  EXPECT_TRUE(fits.isWithinBudget());
  EXPECT_TRUE(fits.shouldUseSpeculativeDecoding());

  for (auto action : {Action::allow, Action::fallbackToDefault, Action::fail}) {
    SpeculativeDecodingMemoryPolicy over{
        .limitBytes = 100, .additionalBytes = 11, .action = action};
    // One byte more of reserve gives 101, over the limit; from here on only the allow action keeps
    // speculative decoding on.
    const auto evaluation = over.evaluate(60, 30);
    EXPECT_FALSE(evaluation.isWithinBudget());
    EXPECT_EQ(evaluation.shouldUseSpeculativeDecoding(), action == Action::allow);
    EXPECT_EQ(evaluation.action, action);
  }
  // A negative model size is raised to zero, while the policy's own negative reserve below is kept
  // as given.
  const auto negative = policy.evaluate(-5, 30);
  EXPECT_EQ(negative.mainModelBytes, 0);
  EXPECT_EQ(SpeculativeDecodingMemoryPolicy{.additionalBytes = -3}.evaluate(1, 1).additionalBytes,
            -3);
  // Without a limit any total fits, here 2^61 bytes, which still lies within the signed 64-bit
  // range.
  EXPECT_TRUE(SpeculativeDecodingMemoryPolicy{}.evaluate(1ll << 60, 1ll << 60).isWithinBudget());
  const SpeculativeDecodingMemoryError error(negative);
  EXPECT_EQ(error.evaluation, negative);
}

TEST(SpeculativeDecodingMemoryPolicyTest, WorkingSetLimitAndHashing) {
  // This build reports no GPU working set: no limit.
  const auto recommended = SpeculativeDecodingMemoryPolicy::recommendedWorkingSet();
  EXPECT_FALSE(recommended.limitBytes);
  EXPECT_EQ(recommended.additionalBytes, 0);
  EXPECT_EQ(recommended.action, Action::fallbackToDefault);
  EXPECT_FALSE(workingSetLimit(0));
  EXPECT_EQ(workingSetLimit(4096), 4096);
  // A size beyond the signed range is capped at the largest signed value instead of wrapping to a
  // negative limit.
  EXPECT_EQ(workingSetLimit(std::numeric_limits<std::size_t>::max()),
            std::numeric_limits<std::int64_t>::max());

  std::unordered_set<SpeculativeDecodingMemoryPolicy> policies{
      {}, {.limitBytes = 0}, {.limitBytes = 0}, {.limitBytes = 0, .action = Action::fail}};
  // The repeated entry collapses, leaving three: an absent limit differs from a limit of zero, and
  // the action takes part in equality.
  EXPECT_EQ(policies.size(), 3u);
}

TEST(SpeculativeDecodingTelemetryTest, CountersAndRates) {
  SpeculativeDecodingTelemetry telemetry;
  // With no rounds and no calls the divisors are zero, and the rates must be 0.0 rather than NaN.
  EXPECT_EQ(telemetry.acceptanceRate(), 0.0);
  EXPECT_EQ(telemetry.meanAcceptedDraftTokensPerRound(), 0.0);
  EXPECT_EQ(telemetry.meanEmittedTokensPerTargetCall(), 0.0);
  // Discarding with nothing emitted stays at zero instead of going negative.
  telemetry.discardGeneratedToken();
  EXPECT_EQ(telemetry.emittedTokenCount, 0);

  // Four proposals, three accepted, four verified tokens. With no fourth argument, the draft
  // model's calls are taken to equal its proposals.
  telemetry.recordRound(4, 3, 4);
  for (int i = 0; i < 4; ++i) telemetry.recordGeneratedToken();
  EXPECT_EQ(telemetry, (SpeculativeDecodingTelemetry{.roundCount = 1,
                                                     .draftTokenCount = 4,
                                                     .acceptedDraftTokenCount = 3,
                                                     .targetModelCallCount = 1,
                                                     .draftModelCallCount = 4,
                                                     .targetVerifiedTokenCount = 4,
                                                     .emittedTokenCount = 4}));
  EXPECT_EQ(telemetry.rejectedDraftTokenCount(), 1);
  EXPECT_EQ(telemetry.acceptanceRate(), 0.75);
  EXPECT_EQ(telemetry.meanAcceptedDraftTokensPerRound(), 3.0);
  EXPECT_EQ(telemetry.meanEmittedTokensPerTargetCall(), 4.0);
  // The explicit fourth argument replaces that default: two proposals from one call bring the
  // total to 4 + 1 = 5, not 6.
  telemetry.recordRound(2, 0, 3, 1);
  EXPECT_EQ(telemetry.draftModelCallCount, 5);
  const SpeculativeDecodingTelemetry more{.draftTokenCount = 1, .acceptedDraftTokenCount = 3};
  // More accepted than proposed would give 1 - 3 = -2; the count is held at zero.
  EXPECT_EQ(more.rejectedDraftTokenCount(), 0);
}

}  // namespace
}  // namespace VantrelCommon
