/*
 * Builds the arrays the rotation kernel reads, either as an identity state of ones and zeros or by
 * packing a checkpoint's channel pairs into words.
 */
#include "VantrelLLM/paroquant/RotationDerivedState.h"

#include <mlx/ops.h>

namespace VantrelLLM {

RotationDerivedState identityRotationState(int dims, int krot) {
  const mx::Shape slots = {krot, dims / 2};
  return {mx::ones(slots, mx::float32), mx::zeros(slots, mx::float32), mx::zeros(slots, mx::int32),
          mx::ones({dims}, mx::float32)};
}

mx::array packRotationPairs(const mx::array& pairs, int groupSize) {
  const int K = pairs.shape(0);
  const int D = pairs.shape(1);
  auto grouped = mx::reshape(mx::astype(pairs, mx::int32), {K, D / groupSize, groupSize});
  const mx::Shape end = {K, D / groupSize, groupSize};
  auto first = mx::slice(grouped, {0, 0, 0}, end, {1, 1, 2});
  auto second = mx::slice(grouped, {0, 0, 1}, end, {1, 1, 2});
  // The strides above put even entries in first and odd ones in second. The pair (3, 5) becomes 3
  // | 5 << 16 = 327683, so an index must fit 16 bits.
  auto words = mx::bitwise_or(first, mx::left_shift(second, mx::array(16, mx::int32)));
  return mx::reshape(words, {K, D / 2});
}

}  // namespace VantrelLLM
