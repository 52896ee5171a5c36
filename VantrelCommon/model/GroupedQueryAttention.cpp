/*
 * Computes attention scores, masks them and combines them with the values, step by step. Queries
 * and scores are split into groups per key/value head, so broadcasting shares one key or value
 * head among its query heads. The softmax between scores and output is left to the caller.
 */
#include "VantrelCommon/model/GroupedQueryAttention.h"

#include <mlx/mlx.h>

namespace VantrelCommon {

namespace mx = mlx::core;

// Finite rather than -inf, so that a softmax over a fully masked row does not become NaN.
mx::array maskedOutValue(mx::Dtype dtype) {
  return mx::array(-mx::finfo(dtype).max, dtype);
}

namespace {

mx::array applyMaskArray(const mx::array& mask, const mx::array& scores) {
  if (mask.dtype() != mx::bool_) return mx::add(scores, mask);
  return mx::where(mask, scores, maskedOutValue(scores.dtype()));
}

}  // namespace

mx::array applyAttentionMask(const mx::array& mask, const mx::array& scores, int repeats) {
  // The new axis lines a [B, 1, L, S] mask up with grouped scores [B, Hkv, repeats, L, S] as [B,
  // 1, 1, L, S].
  mx::array m = repeats > 1 && mask.ndim() == 4 ? mx::expand_dims(mask, -3) : mask;
  return applyMaskArray(m, scores);
}

mx::array applyAttentionMaskMode(const AttentionMaskMode& mask, const mx::array& scores) {
  if (mask.isCausal()) {
    const int l = scores.shape(-2);
    const int s = scores.shape(-1);
    // Rows are numbered by their place among the keys. With L = 2 and S = 5 they are 3 and 4, so
    // the first row keeps columns 0 to 3 and the second 0 to 4.
    mx::array rows = mx::expand_dims(mx::add(mx::arange(0, l, mx::int32), mx::array(s - l)), -1);
    mx::array columns = mx::expand_dims(mx::arange(0, s, mx::int32), -2);
    return mx::where(mx::greater_equal(rows, columns), scores, maskedOutValue(scores.dtype()));
  }
  if (auto array = mask.firstArray()) return applyMaskArray(*array, scores);
  return scores;
}

mx::array groupedQueryAttentionScores(const mx::array& queries, const mx::array& keys,
                                      float scale) {
  const int b = queries.shape(0), hq = queries.shape(1), l = queries.shape(2), d = queries.shape(3);
  const int hkv = keys.shape(1);
  // Hq must be a multiple of Hkv. With 8 query and 2 key heads r is 4, and [B, 2, 4, L, D] times
  // [B, 2, 1, D, S] broadcasts each key head over four query heads.
  const int r = hq / hkv;
  mx::array q = mx::multiply(queries, mx::array(scale, queries.dtype()));
  if (r < 2) return mx::matmul(q, mx::transpose(keys, {0, 1, 3, 2}));
  q = mx::reshape(q, {b, hkv, r, l, d});
  mx::array k = mx::transpose(mx::expand_dims(keys, -3), {0, 1, 2, 4, 3});
  return mx::reshape(mx::matmul(q, k), {b, hq, l, keys.shape(2)});
}

// Expects scores in the flat layout [B, heads, L, S], as groupedQueryAttentionScores returns them;
// the grouping is redone here.
mx::array groupedQueryAttentionOutput(const mx::array& scores, const mx::array& values, int heads) {
  const int b = scores.shape(0), l = scores.shape(2), s = scores.shape(3);
  const int hkv = values.shape(1);
  const int r = heads / hkv;
  if (r < 2) return mx::matmul(scores, values);
  mx::array w = mx::reshape(scores, {b, hkv, r, l, s});
  return mx::reshape(mx::matmul(w, mx::expand_dims(values, -3)), {b, heads, l, values.shape(3)});
}

}  // namespace VantrelCommon
