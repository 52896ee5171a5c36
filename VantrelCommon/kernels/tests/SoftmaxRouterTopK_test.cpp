/*
 * Checks softmaxRouterTopK against a plain sort-and-sum reference, across several expert counts,
 * values of k and routing options. Each set of logits goes through once as a single row and once
 * in a batch of two, which exercises the different routes. Results are first turned into maps from
 * expert to weight, since the order of the k results is not part of what is checked. A last test
 * covers the result types for bfloat16 logits.
 */
#include "VantrelCommon/kernels/SoftmaxRouterTopK.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <string>
#include <vector>

namespace VantrelCommon {
namespace {

namespace mx = mlx::core;

// Expert -> weight of each row, whatever the order of the k results.
std::vector<std::map<std::uint32_t, float>> byExpert(const mx::array& indices,
                                                     const mx::array& weights) {
  const int k = indices.shape(-1);
  // Contiguous: the partition route's results are views of wider rows.
  const auto i = mx::contiguous(mx::astype(mx::reshape(indices, {-1, k}), mx::uint32));
  const auto w = mx::contiguous(mx::astype(mx::reshape(weights, {-1, k}), mx::float32));
  // Arrays are lazy, so both must be evaluated before their data pointers are read below.
  mx::eval(i, w);
  std::vector<std::map<std::uint32_t, float>> rows(i.shape(0));
  for (int r = 0; r < i.shape(0); ++r) {
    for (int j = 0; j < k; ++j)
      rows[r][i.data<std::uint32_t>()[r * k + j]] = w.data<float>()[r * k + j];
  }
  return rows;
}

// The k largest logits of a row and their weights, written out plainly.
std::map<std::uint32_t, float> reference(const std::vector<float>& row, int k,
                                         const SoftmaxRouting& routing) {
  std::vector<std::uint32_t> order(row.size());
  std::iota(order.begin(), order.end(), 0u);
  // Sorts expert numbers by descending logit, so the first k entries of order are the choice.
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return row[a] > row[b]; });
  // Subtracting the largest logit keeps the exponentials at or below 1. The common factor cancels
  // in the quotients.
  const float top = row[order[0]];
  double all = 0;
  for (float v : row) all += std::exp(double(v) - top);
  double chosen = 0;
  for (int j = 0; j < k; ++j) chosen += std::exp(double(row[order[j]]) - top);
  std::map<std::uint32_t, float> out;
  for (int j = 0; j < k; ++j) {
    const double e = std::exp(double(row[order[j]]) - top);
    const bool overAll = routing.softmax == RouterSoftmax::overAll;
    // Normalizing the overAll weights gives (e / all) / (chosen / all) = e / chosen, the same as
    // overChosen. Without it the k weights sum to less than 1 unless k covers the row.
    out[order[j]] = static_cast<float>(!overAll || routing.normalize ? e / chosen : e / all);
  }
  return out;
}

void expectSame(const std::map<std::uint32_t, float>& actual,
                const std::map<std::uint32_t, float>& expected) {
  // An expert returned twice collapses into one map entry, so this size check also catches
  // duplicates.
  ASSERT_EQ(actual.size(), expected.size());
  for (const auto& [expert, weight] : expected) {
    ASSERT_TRUE(actual.contains(expert)) << "expert " << expert;
    EXPECT_NEAR(actual.at(expert), weight, 1e-5f) << "expert " << expert;
  }
}

// A single row takes the fused kernel (when allowed), a batch of rows the partition; both
// choose the experts of the largest logits with the weights of the routing.
TEST(SoftmaxRouterTopKTest, BothRoutesChooseTheLargestLogitsWithTheirWeights) {
  // The second entry forbids the fused kernel, so a single row must give the same answer without
  // it. The reference ignores selectOnProbabilities because softmax keeps the order of the logits.
  const SoftmaxRouting routings[] = {
      {.softmax = RouterSoftmax::overChosen},
      {.softmax = RouterSoftmax::overChosen, .fusedRoute = false},
      {.softmax = RouterSoftmax::overAll},
      {.softmax = RouterSoftmax::overAll, .normalize = true},
      {.softmax = RouterSoftmax::overAll, .normalize = true, .selectOnProbabilities = true},
  };
  struct Shape {
    int experts;
    int k;
  };
  // Includes k equal to the number of experts, where nothing is left out, and a count that is not
  // a power of two.
  const Shape shapes[] = {{8, 2}, {8, 8}, {64, 6}, {128, 8}, {1024, 4}, {1030, 3}};
  for (const auto& shape : shapes) {
    // Distinct logits, so that the choice has no ties.
    auto row = mx::random::permutation(shape.experts, mx::random::key(shape.experts));
    // Spreads the logits evenly over [0, 6), with neighbours 6 / E apart.
    auto logits = mx::astype(row, mx::float32) / static_cast<float>(shape.experts) * 6.0f;
    // The negated row ranks the experts in reverse, so apart from the 8 of 8 shape the two rows
    // choose disjoint experts and mixed-up rows would show.
    auto batch = mx::stack({logits, mx::negative(logits)});  // [2, E]
    mx::eval(logits, batch);
    std::vector<float> first(logits.data<float>(), logits.data<float>() + shape.experts);
    std::vector<float> second(first.size());
    std::transform(first.begin(), first.end(), second.begin(), [](float v) { return -v; });
    for (const auto& routing : routings) {
      SCOPED_TRACE("E " + std::to_string(shape.experts) + " k " + std::to_string(shape.k) +
                   " softmax " + std::to_string(static_cast<int>(routing.softmax)) + " normalize " +
                   std::to_string(routing.normalize) + " fused " +
                   std::to_string(routing.fusedRoute));
      const auto [i1, w1] =
          softmaxRouterTopK(mx::reshape(logits, {1, 1, shape.experts}), shape.k, routing);
      EXPECT_EQ(i1.shape(), (mx::Shape{1, 1, shape.k}));
      EXPECT_EQ(w1.dtype(), mx::float32);
      {
        SCOPED_TRACE("one row");
        expectSame(byExpert(i1, w1)[0], reference(first, shape.k, routing));
      }
      const auto [i2, w2] = softmaxRouterTopK(batch, shape.k, routing);
      EXPECT_EQ(i2.shape(), (mx::Shape{2, shape.k}));
      const auto rows = byExpert(i2, w2);
      {
        SCOPED_TRACE("first of two rows");
        expectSame(rows[0], reference(first, shape.k, routing));
      }
      SCOPED_TRACE("second of two rows");
      expectSame(rows[1], reference(second, shape.k, routing));
    }
  }
}

TEST(SoftmaxRouterTopKTest, WeightsKeepTheLogitsType) {
  // The two largest logits, 2 and 1, belong to experts 1 and 3.
  const auto logits = mx::astype(mx::array({0.5f, 2.0f, -1.0f, 1.0f}, {1, 4}), mx::bfloat16);
  for (const auto softmax : {RouterSoftmax::overChosen, RouterSoftmax::overAll}) {
    const auto [indices, weights] = softmaxRouterTopK(logits, 2, {.softmax = softmax});
    EXPECT_EQ(indices.dtype(), mx::uint32);
    EXPECT_EQ(weights.dtype(), mx::bfloat16);
    const auto experts = byExpert(indices, weights)[0];
    EXPECT_TRUE(experts.contains(1) && experts.contains(3));
  }
}

}  // namespace
}  // namespace VantrelCommon
