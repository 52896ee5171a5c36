#pragma once

// The filtering sampler's steps as plain array operations, written as the algorithm states them
// (a full sort for top-p, a partition for top-k): the reference the sampling kernel is checked
// against in the tests and timed against in the benchmark.

#include <mlx/mlx.h>

#include <limits>
#include <optional>

namespace test_support {

inline mlx::core::array referenceFilteredLogProbabilities(mlx::core::array logits,
                                                          std::optional<float> topP,
                                                          std::optional<float> minP,
                                                          std::optional<int> topK) {
  namespace mx = mlx::core;
  if (logits.dtype() == mx::bfloat16) logits = mx::astype(logits, mx::float32);
  const mx::array negInf(-std::numeric_limits<float>::infinity());
  mx::array lp = logits - mx::logsumexp(logits, -1, true);
  if (topP) {
    const mx::array order = mx::argsort(lp, -1);
    const mx::array sorted = mx::take_along_axis(lp, order, -1);
    const mx::array cumulative = mx::cumsum(mx::exp(sorted), -1);
    const mx::array filtered =
        mx::where(mx::greater(cumulative, mx::array(1.0f) - mx::array(*topP)), sorted, negInf);
    lp = mx::put_along_axis(lp, order, filtered, -1);
  }
  if (minP) {
    const mx::array threshold = mx::max(lp, -1, true) + mx::log(mx::array(*minP));
    lp = mx::where(mx::greater_equal(lp, threshold), lp, negInf);
  }
  if (topK && *topK < lp.shape(-1)) {
    const int k = *topK;
    const mx::array partition = mx::argpartition(-lp, k - 1, -1);
    const mx::array outside =
        mx::slice(partition, {0, k}, {partition.shape(0), partition.shape(1)});
    lp = mx::put_along_axis(lp, outside, mx::broadcast_to(negInf, outside.shape()), -1);
  }
  return lp;
}

}  // namespace test_support
