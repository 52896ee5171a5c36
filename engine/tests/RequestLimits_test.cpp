/*
 * Pins how RequestLimits::validated treats its four optional limits, given in the order output
 * tokens, prompt tokens, prefill step, memory bytes: absent ones stay absent, large counts are
 * capped, and anything below 1 throws an engine failure.
 */
#include "engine/RequestLimits.h"

#include <gtest/gtest.h>

#include <limits>

#include "service/OrletLLMFailure.h"

namespace engine {
namespace {

// 2^40 is beyond a 32-bit int but fits 64 bits, so it shows which limits are narrowed to int
// (output tokens, prefill step) and which keep their full value (prompt tokens, memory).
constexpr std::int64_t kHuge = std::int64_t{1} << 40;
constexpr int kIntMax = std::numeric_limits<int>::max();

TEST(RequestLimits, GivenLimitsPassAndCountsBeyondTheEnginesAreCapped) {
  const auto plain = RequestLimits::validated({64, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(plain.maxOutputTokens, 64);
  EXPECT_EQ(plain.maxPromptTokens, std::nullopt);
  EXPECT_EQ(plain.prefillStepSize, std::nullopt);
  EXPECT_EQ(plain.memoryLimitBytes, std::nullopt);

  const auto huge = RequestLimits::validated({kHuge, kHuge, kHuge, kHuge});
  EXPECT_EQ(huge.maxOutputTokens, kIntMax);
  EXPECT_EQ(huge.maxPromptTokens, kHuge);
  EXPECT_EQ(huge.prefillStepSize, kIntMax);
  EXPECT_EQ(huge.memoryLimitBytes, static_cast<std::size_t>(kHuge));

  const auto one = RequestLimits::validated({1, 1, 1, 1});
  EXPECT_EQ(one.maxOutputTokens, 1);
  EXPECT_EQ(one.memoryLimitBytes, 1u);
}

TEST(RequestLimits, TheFirstLimitBelowOneIsNamed) {
  const std::int64_t smallest = std::numeric_limits<std::int64_t>::min();
  try {
    // Both -3 and the last value are invalid; only the earlier field may be reported.
    RequestLimits::validated({8, 16, -3, smallest});
    ADD_FAILURE() << "no failure";
  } catch (const service::OrletLLMFailure& failure) {
    EXPECT_EQ(failure, service::OrletLLMFailure::engine(
                           "invalid limits: prefillStepSize must be at least 1, got -3"));
  }
  try {
    // Absent limits are skipped, and the most negative value must print intact.
    RequestLimits::validated({8, std::nullopt, std::nullopt, smallest});
    ADD_FAILURE() << "no failure";
  } catch (const service::OrletLLMFailure& failure) {
    EXPECT_EQ(failure, service::OrletLLMFailure::engine(
                           "invalid limits: memoryLimitBytes must be at least 1, got " +
                           std::to_string(smallest)));
  }
}

}  // namespace
}  // namespace engine
