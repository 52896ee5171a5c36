#include "VantrelCommon/kernels/GroupedRouting.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "VantrelCommon/load/ModelFactoryError.h"
#include "test-support/ArrayValues.h"

namespace VantrelCommon {
namespace {

namespace mx = mlx::core;
using test_support::floatValues;
using test_support::indexValues;

// The experts of row `row`, as a set: their order is not defined.
std::set<std::uint32_t> expertsOf(const mx::array& inds, int row = 0) {
  const auto all = indexValues(inds);
  const int k = inds.shape(-1);
  return {all.begin() + row * k, all.begin() + (row + 1) * k};
}

// The weight of each chosen expert of row 0.
std::vector<std::pair<std::uint32_t, float>> weightsByExpert(const mx::array& inds,
                                                             const mx::array& weights) {
  const auto i = indexValues(inds);
  const auto w = floatValues(weights);
  std::vector<std::pair<std::uint32_t, float>> result;
  for (int j = 0; j < inds.shape(-1); ++j) result.emplace_back(i[j], w[j]);
  std::sort(result.begin(), result.end());
  return result;
}

// 256 experts in 8 groups of 32, 4 kept, 8 chosen: group g > 0 has the two best scores
// 0.5 + g / 100 and 0.4 (its others 0.1), so groups 4 ... 7 survive; group 0 holds the single
// best score 0.9 and zeros, which its two-best sum of 0.9 does not save.
TEST(GroupedRoutingTest, TheWeakestGroupsAreClearedBeforeTheChoice) {
  std::vector<float> s(256, 0.1f);
  for (int g = 1; g < 8; ++g) {
    s[g * 32 + 3] = 0.5f + g / 100.0f;
    s[g * 32 + 7] = 0.4f;
  }
  std::fill(s.begin(), s.begin() + 32, 0.0f);
  s[0] = 0.9f;
  const mx::array scores(s.data(), {1, 1, 256});
  const GroupedRouting routing{.topK = 8, .groups = 8, .keptGroups = 4};
  routing.check(256, "test");
  const auto [inds, weights] = routeExperts(scores, std::nullopt, routing);
  ASSERT_EQ(inds.shape(), (mx::Shape{1, 1, 8}));
  EXPECT_EQ(expertsOf(inds),
            (std::set<std::uint32_t>{4 * 32 + 3, 4 * 32 + 7, 5 * 32 + 3, 5 * 32 + 7, 6 * 32 + 3,
                                     6 * 32 + 7, 7 * 32 + 3, 7 * 32 + 7}));
  // Scored by their maximum instead, group 0 (0.9) displaces group 4 (0.54).
  auto byMaximum = routing;
  byMaximum.groupScore = GroupScore::maximum;
  const auto [maxInds, maxWeights] = routeExperts(scores, std::nullopt, byMaximum);
  EXPECT_TRUE(expertsOf(maxInds).contains(0));
  EXPECT_FALSE(expertsOf(maxInds).contains(4 * 32 + 3));
}

// The bias only chooses: expert 2 wins by its bias but is weighted by its own score; the weights
// are renormalised, then scaled.
TEST(GroupedRoutingTest, TheWeightsAreTheUnbiasedScoresRenormalisedAndScaled) {
  const mx::array scores({0.6f, 0.5f, 0.2f, 0.4f}, {1, 4});
  const mx::array bias({0.0f, 0.0f, 0.5f, 0.0f}, {4});
  struct Case {
    bool renormalize;
    float scaling;
    std::vector<float> weights;  // of experts 0 and 2
  };
  for (const auto& c : {Case{false, 1.0f, {0.6f, 0.2f}}, Case{false, 2.5f, {1.5f, 0.5f}},
                        Case{true, 1.0f, {0.75f, 0.25f}}, Case{true, 2.0f, {1.5f, 0.5f}}}) {
    SCOPED_TRACE(std::to_string(c.renormalize) + " " + std::to_string(c.scaling));
    const GroupedRouting routing{.topK = 2,
                                 .renormalize = c.renormalize,
                                 .renormalizeEpsilon = 1e-20f,
                                 .scalingFactor = c.scaling};
    const auto [inds, weights] = routeExperts(scores, bias, routing);
    const auto byExpert = weightsByExpert(inds, weights);
    ASSERT_EQ(byExpert.size(), 2u);
    EXPECT_EQ(byExpert[0].first, 0u);
    EXPECT_EQ(byExpert[1].first, 2u);
    EXPECT_NEAR(byExpert[0].second, c.weights[0], 1e-6);
    EXPECT_NEAR(byExpert[1].second, c.weights[1], 1e-6);
  }
}

TEST(GroupedRoutingTest, OneExpertPerTokenIsNotRenormalised) {
  const mx::array scores({0.3f, 0.6f, 0.1f}, {1, 3});
  const auto [inds, weights] =
      routeExperts(scores, std::nullopt, {.topK = 1, .renormalize = true, .scalingFactor = 2});
  EXPECT_EQ(indexValues(inds), std::vector<std::uint32_t>{1});
  EXPECT_NEAR(floatValues(weights)[0], 1.2f, 1e-6);
}

// Many rows (the partition) choose what one row at a time (the fused decode kernel) chooses,
// in float32 whatever the scores' type.
TEST(GroupedRoutingTest, RowsAtOnceMatchOneRowAtATime) {
  mx::random::seed(5);
  const auto scores = mx::astype(mx::random::uniform({6, 64}), mx::bfloat16);
  const auto bias = mx::random::normal({64}) * 0.1f;
  const GroupedRouting routing{
      .topK = 6, .groups = 8, .keptGroups = 3, .renormalize = true, .scalingFactor = 1.5f};
  const auto [inds, weights] = routeExperts(scores, bias, routing);
  EXPECT_EQ(weights.dtype(), mx::float32);
  for (int r = 0; r < 6; ++r) {
    SCOPED_TRACE(r);
    const auto row = mx::slice(scores, {r, 0}, {r + 1, 64});
    const auto [rowInds, rowWeights] = routeExperts(row, bias, routing);
    EXPECT_EQ(expertsOf(inds, r), expertsOf(rowInds));
    float sum = 0;
    for (float w : floatValues(rowWeights)) sum += w;
    EXPECT_NEAR(sum, 1.5f, 1e-5);
  }
}

TEST(GroupedRoutingTest, SettingsNoRouterCanUseAreTypedErrors) {
  struct Case {
    const char* name;
    int experts;
    GroupedRouting routing;
    const char* message;
  };
  const Case cases[] = {
      {"no experts", 0, {}, "the number of experts must be at least 1"},
      {"k above the experts", 4, {.topK = 5}, "num_experts_per_tok must be between 1 and the 4"},
      {"k 0", 4, {.topK = 0}, "num_experts_per_tok must be between 1"},
      {"n_group 0", 8, {.groups = 0}, "n_group must be at least 1"},
      {"n_group not dividing", 8, {.groups = 3}, "n_group (3) must divide the 8 experts"},
      {"topk_group above n_group",
       8,
       {.groups = 2, .keptGroups = 3},
       "topk_group must be between 1 and n_group"},
      {"groups of one expert",
       8,
       {.groups = 8, .keptGroups = 2},
       "each of the n_group groups needs at least two experts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.routing.check(c.experts, "Router");
      ADD_FAILURE() << "no error";
    } catch (const ModelFactoryError& error) {
      EXPECT_NE(std::string(error.what()).find(std::string("Router: ") + c.message),
                std::string::npos)
          << error.what();
    }
  }
  // Groups of one expert ranked by their maximum are fine.
  EXPECT_NO_THROW(
      (GroupedRouting{.groups = 8, .keptGroups = 2, .groupScore = GroupScore::maximum}.check(
          8, "Router")));
}

}  // namespace
}  // namespace VantrelCommon
