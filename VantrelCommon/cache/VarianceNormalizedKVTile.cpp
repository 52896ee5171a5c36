/*
 * Turns spans of keys and values into packed tiles and computes attention on them in packed form.
 * makeTileRecords splits the heads into groups, makeTileRecord balances each tile with
 * sinkhornNormalize and quantizes it, and the record helpers then slice, stack or join the results
 * field by field. On the reading side, tileScores and slabScores give the score of each stored
 * position, and tileValues and slabValues take weights over the same positions and return weighted
 * sums. Records hold neither bit widths nor group sizes, so a reader must pass the settings the
 * tiles were made with.
 */
#include "VantrelCommon/cache/VarianceNormalizedKVTile.h"

#include <mlx/mlx.h>

#include <algorithm>

#include "VantrelCommon/cache/Float32QuantizedProduct.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "runtime/Fatal.h"

namespace VantrelCommon {

namespace mx = mlx::core;

namespace {

// Saturates at 65504, the largest finite float16, before narrowing: a folded scale of 70000 is
// stored as 65504 and not as infinity.
mx::array half(const mx::array& a) {
  return mx::astype(mx::clip(a, mx::array(-65504.0f), mx::array(65504.0f)), mx::float16);
}

std::vector<mx::array> quantizeAffine(const mx::array& x, int groupSize, int bits) {
  auto q = mx::quantize(x, groupSize, bits, "affine");
  // A result without separate biases gets zeros in the shape of the scales, so makeTileRecord can
  // read q[2] in either case.
  if (q.size() < 3) q.push_back(mx::zeros_like(q[1]));
  return q;
}

// The record is rebuilt by position, so the order here must match the field order of the struct.
// The last axes differ between fields, so f should work on the leading axes they share.
template <class F>
VarianceNormalizedKVTile mapTile(const VarianceNormalizedKVTile& t, F&& f) {
  return {f(t.keyWeight),   f(t.keyScales),   f(t.keyBiases),   f(t.keyColumnScales),
          f(t.valueWeight), f(t.valueScales), f(t.valueBiases), f(t.valueColumnScales)};
}

template <class F>
VarianceNormalizedKVTile combine(const std::vector<VarianceNormalizedKVTile>& tiles, F&& f) {
  // The member pointer gathers one field across the inputs in their given order, which becomes the
  // order of heads or tiles along the axis that f joins.
  auto field = [&](mx::array VarianceNormalizedKVTile::*member) {
    std::vector<mx::array> parts;
    for (const auto& t : tiles) parts.push_back(t.*member);
    return f(parts);
  };
  using T = VarianceNormalizedKVTile;
  return {field(&T::keyWeight),       field(&T::keyScales),        field(&T::keyBiases),
          field(&T::keyColumnScales), field(&T::valueWeight),      field(&T::valueScales),
          field(&T::valueBiases),     field(&T::valueColumnScales)};
}

mx::array product(const mx::array& x, const mx::array& w, const mx::array& s, const mx::array& b,
                  int groupSize, int bits) {
  return float32QuantizedMatmul(x, w, s, b, false, groupSize, bits);
}

mx::array f32(const mx::array& a) {
  return mx::astype(a, mx::float32);
}

}  // namespace

std::vector<mx::array> VarianceNormalizedKVTile::arrays() const {
  return {keyWeight,   keyScales,   keyBiases,   keyColumnScales,
          valueWeight, valueScales, valueBiases, valueColumnScales};
}

// Inverse of arrays(): reads eight consecutive entries in the same order, so the caller must make
// sure that first + 7 is a valid index.
VarianceNormalizedKVTile VarianceNormalizedKVTile::fromArrays(const std::vector<mx::array>& a,
                                                              std::size_t first) {
  return {a[first],     a[first + 1], a[first + 2], a[first + 3],
          a[first + 4], a[first + 5], a[first + 6], a[first + 7]};
}

// Sample deviation with the reduced axis kept at size 1 for broadcasting. The lower bound keeps
// the logarithm in sinkhornNormalize finite: a constant column has deviation 0 and yields 0.001.
mx::array robustStd(const mx::array& a, int axis) {
  mx::array s = mx::std(a, axis, true, 1);
  return mx::clip(mx::maximum(s, mx::array(1e-8f)), mx::array(0.001f), mx::array(1000.0f));
}

// Largest over smallest column deviation, plus the same ratio for rows. A perfectly balanced
// matrix scores 2; column deviations between 1 and 4 with equal row deviations score 4 + 1 = 5.
// The kept axes leave one score per matrix.
mx::array tileImbalance(const mx::array& a) {
  mx::array sc = mx::std(a, -2, true, 1);
  mx::array sr = mx::std(a, -1, true, 1);
  auto ratio = [](const mx::array& s, int axis) {
    return mx::divide(mx::max(s, axis, true),
                      mx::maximum(mx::min(s, axis, true), mx::array(1e-8f)));
  };
  return mx::add(ratio(sc, -1), ratio(sr, -2));
}

std::tuple<mx::array, mx::array, mx::array> sinkhornNormalize(const mx::array& input,
                                                              int iterations) {
  mx::array x = mx::astype(input, mx::float32);
  mx::Shape columnShape = x.shape();
  columnShape[x.ndim() - 2] = 1;
  mx::Shape rowShape = x.shape();
  rowShape[x.ndim() - 1] = 1;
  // Scales are accumulated as logarithms, so successive corrections add up; zero stands for a
  // scale of 1.
  mx::array logC = mx::zeros(columnShape, mx::float32);
  mx::array logR = mx::zeros(rowShape, mx::float32);
  mx::array cs = mx::exp(logC);
  mx::array rs = mx::exp(logR);
  mx::array a = x;
  mx::array bestC = cs;
  mx::array bestR = rs;
  mx::array bestM = tileImbalance(x);
  // exp(-0.3) is about 0.74 and exp(10) about 22026, so a scale can shrink loud rows or columns
  // strongly but enlarge quiet ones by no more than about 1.35. A column of deviation 0.5 has
  // logarithm -0.69, is held at -0.3 and comes out at about 0.675.
  const mx::array lo(-0.3f);
  const mx::array hi(10.0f);
  for (int i = 0; i < iterations; ++i) {
    logC = mx::clip(mx::add(logC, mx::log(robustStd(a, -2))), lo, hi);
    cs = mx::exp(logC);
    // Row deviations are measured with the new column scales and the previous row scales already
    // divided out, so the logarithm added is the remaining correction, not the whole scale.
    logR =
        mx::clip(mx::add(logR, mx::log(robustStd(mx::divide(mx::divide(x, cs), rs), -1))), lo, hi);
    rs = mx::exp(logR);
    // Dividing the original x, not the previous a, keeps rounding errors from piling up over the
    // iterations.
    a = mx::divide(mx::divide(x, cs), rs);
    mx::array m = tileImbalance(a);
    // An iteration can make the balance worse, so the best pair is kept for each matrix
    // separately. The unscaled input is the first candidate, and a tie goes to the later
    // iteration.
    mx::array better = mx::less_equal(m, bestM);
    bestC = mx::where(better, cs, bestC);
    bestR = mx::where(better, rs, bestR);
    bestM = mx::where(better, m, bestM);
  }
  return {mx::divide(mx::divide(x, bestC), bestR), bestC, bestR};
}

// Packing and reading must arrive at the same group size, so both derive it here from the value
// head dimension; readers recover that from the last axis of valueColumnScales.
int valueGroupSize(int valueHeadDim) {
  auto group =
      nearestSupportedKVGroupSize(std::clamp(valueHeadDim, 32, 128), valueHeadDim, valueHeadDim);
  if (!group) {
    runtime::fatal("VarianceNormalizedKVCache requires value head dimension " +
                   std::to_string(valueHeadDim) +
                   " to be compatible with MLX quantization group sizes 32, 64, or 128.");
  }
  return *group;
}

VarianceNormalizedKVTile makeTileRecord(const mx::array& keys, const mx::array& values,
                                        const VarianceNormalizedTileSettings& settings) {
  const int t = settings.tileSize;
  const int tokens = keys.shape(2);
  if (tokens <= 0 || tokens % t != 0 || values.shape(2) != tokens) {
    runtime::fatal("makeTileRecord needs whole tiles of matching keys and values");
  }
  const int n = tokens / t;
  const int b = keys.shape(0), h = keys.shape(1), dk = keys.shape(3), dv = values.shape(3);
  // Positions move to the last axis, [B, H, n, Dk, T], so that a group of t covers one
  // coordinate's whole row and queries can be multiplied over Dk directly.
  mx::array k = mx::transpose(mx::reshape(keys, {b, h, n, t, dk}), {0, 1, 2, 4, 3});
  auto [kn, ck, rk] = sinkhornNormalize(k, settings.sinkhornIterations);
  auto kq = quantizeAffine(kn, t, settings.keyBits);
  mx::array v = mx::reshape(values, {b, values.shape(1), n, t, dv});
  const int g = valueGroupSize(dv);
  auto [vn, cv, rv] = sinkhornNormalize(v, settings.sinkhornIterations);
  auto vq = quantizeAffine(vn, g, settings.valueBits);
  // An element is (code * s + b) * r * c. The row scale r is constant within a group and folds
  // into both s and b: s = 0.1, b = -0.8 and r = 2 are stored as 0.2 and -1.6. The column scale c
  // varies inside a group, so it needs its own array.
  return {kq[0], half(mx::multiply(kq[1], rk)), half(mx::multiply(kq[2], rk)), half(ck),
          vq[0], half(mx::multiply(vq[1], rv)), half(mx::multiply(vq[2], rv)), half(cv)};
}

VarianceNormalizedKVTile makeTileRecords(const mx::array& keys, const mx::array& values,
                                         const VarianceNormalizedTileSettings& settings) {
  const int heads = keys.shape(1);
  if (values.shape(1) != heads) runtime::fatal("makeTileRecords: key and value heads differ");
  if (heads <= 4) return makeTileRecord(keys, values, settings);
  std::vector<VarianceNormalizedKVTile> groups;
  auto headRange = [](const mx::array& a, int from, int to) {
    mx::Shape lo(a.ndim(), 0);
    mx::Shape hi = a.shape();
    lo[1] = from;
    hi[1] = to;
    return mx::slice(a, lo, hi);
  };
  // Ten heads give the half-open ranges 0-4, 4-8 and 8-10.
  for (int from = 0; from < heads; from += 4) {
    const int to = std::min(heads, from + 4);
    groups.push_back(
        makeTileRecord(headRange(keys, from, to), headRange(values, from, to), settings));
    // MLX is lazy: evaluating now lets the float32 intermediates of one group go before the next
    // is built, which limits peak memory.
    evaluateTile(groups.back());
  }
  auto combined = combine(groups, [](const std::vector<mx::array>& parts) {
    return mx::contiguous(mx::concatenate(parts, 1));
  });
  evaluateTile(combined);
  return combined;
}

void evaluateTile(const VarianceNormalizedKVTile& tile) {
  mx::eval(tile.arrays());
}

// Taking a range of one and dropping axis 2 gives the 4-axis form that tileScores and
// stackTileRecords expect.
VarianceNormalizedKVTile tileRecord(const VarianceNormalizedKVTile& tiles, int index) {
  return mapTile(tiles, [index](const mx::array& a) {
    return mx::squeeze(positionRange(a, index, index + 1), 2);
  });
}

VarianceNormalizedKVTile tileRecords(const VarianceNormalizedKVTile& tiles, int from, int to) {
  return mapTile(tiles, [from, to](const mx::array& a) { return positionRange(a, from, to); });
}

// Creates the tile axis from 4-axis records, whereas concatenateSlabRecords extends one that is
// already there.
VarianceNormalizedKVTile stackTileRecords(const std::vector<VarianceNormalizedKVTile>& tiles) {
  if (tiles.empty()) runtime::fatal("stackTileRecords needs at least one tile");
  return combine(tiles, [](const std::vector<mx::array>& parts) { return mx::stack(parts, 2); });
}

VarianceNormalizedKVTile concatenateSlabRecords(
    const std::vector<VarianceNormalizedKVTile>& slabs) {
  return combine(slabs, [](const std::vector<mx::array>& parts) {
    return mx::contiguous(mx::concatenate(parts, 2));
  });
}

std::pair<mx::array, mx::array> dequantizeTile(const VarianceNormalizedKVTile& tile,
                                               const VarianceNormalizedTileSettings& settings) {
  mx::array keys = mx::dequantize(tile.keyWeight, f32(tile.keyScales), f32(tile.keyBiases),
                                  settings.tileSize, settings.keyBits, "affine");
  // Keys are still transposed here, so the column scales run along positions and must be applied
  // before the swap.
  keys = mx::swapaxes(mx::multiply(keys, f32(tile.keyColumnScales)), -1, -2);
  const int g = valueGroupSize(tile.valueColumnScales.shape(-1));
  mx::array values = mx::dequantize(tile.valueWeight, f32(tile.valueScales), f32(tile.valueBiases),
                                    g, settings.valueBits, "affine");
  values = mx::multiply(values, f32(tile.valueColumnScales));
  return {keys, values};
}

mx::array tileScores(const mx::array& queries, const VarianceNormalizedKVTile& tile, float scale,
                     const VarianceNormalizedTileSettings& settings) {
  const int b = queries.shape(0), hq = queries.shape(1), l = queries.shape(2),
            dk = queries.shape(3);
  const int h = tile.keyWeight.shape(1);
  // Query heads per key head: with 32 and 8, r is 4 and query heads 4 to 7 read key head 1. The
  // reshape below needs hq to be a multiple of h.
  const int r = hq / h;
  const mx::array s(scale, mx::float32);
  if (r < 2) {
    mx::array out = product(queries, tile.keyWeight, tile.keyScales, tile.keyBiases,
                            settings.tileSize, settings.keyBits);
    // A column scale belongs to a position, not to a summed coordinate, so it factors out of the
    // product and can be applied to the score.
    return mx::multiply(mx::multiply(out, f32(tile.keyColumnScales)), s);
  }
  mx::array q = mx::reshape(queries, {b, h, r, l, dk});
  auto e = [](const mx::array& a) { return mx::expand_dims(a, -3); };
  mx::array out = product(q, e(tile.keyWeight), e(tile.keyScales), e(tile.keyBiases),
                          settings.tileSize, settings.keyBits);
  out = mx::multiply(mx::multiply(out, f32(e(tile.keyColumnScales))), s);
  return mx::reshape(out, {b, hq, l, settings.tileSize});
}

mx::array slabScores(const mx::array& queries, const VarianceNormalizedKVTile& slab, int count,
                     float scale, const VarianceNormalizedTileSettings& settings) {
  const int b = queries.shape(0), hq = queries.shape(1), l = queries.shape(2),
            dk = queries.shape(3);
  const int h = slab.keyWeight.shape(1);
  const int r = hq / h;
  const int t = settings.tileSize;
  const mx::array s(scale, mx::float32);
  if (r < 2) {
    mx::array out = product(mx::expand_dims(queries, 2), slab.keyWeight, slab.keyScales,
                            slab.keyBiases, t, settings.keyBits);
    out = mx::multiply(mx::multiply(out, f32(slab.keyColumnScales)), s);
    // The product is [B, H, n, L, T]. L must move ahead of n before flattening, so that place p of
    // tile i lands at i * t + p: with t = 32, place 5 of tile 2 becomes score 69.
    return mx::reshape(mx::transpose(out, {0, 1, 3, 2, 4}), {b, hq, l, count * t});
  }
  mx::array q = mx::expand_dims(mx::reshape(queries, {b, h, r, l, dk}), 2);
  auto e = [](const mx::array& a) { return mx::expand_dims(a, 3); };
  mx::array out =
      product(q, e(slab.keyWeight), e(slab.keyScales), e(slab.keyBiases), t, settings.keyBits);
  out = mx::multiply(mx::multiply(out, f32(e(slab.keyColumnScales))), s);
  // With the extra axis r the product is [B, H, n, r, L, T]; r and L move ahead of n, and h * r
  // folds back into hq.
  return mx::reshape(mx::transpose(out, {0, 1, 3, 4, 2, 5}), {b, hq, l, count * t});
}

mx::array tileValues(const mx::array& weights, const VarianceNormalizedKVTile& tile, int queryHeads,
                     const VarianceNormalizedTileSettings& settings) {
  const int b = weights.shape(0), l = weights.shape(2);
  const int h = tile.valueWeight.shape(1);
  const int r = queryHeads / h;
  const int dv = tile.valueColumnScales.shape(-1);
  const int g = valueGroupSize(dv);
  if (r < 2) {
    mx::array out = product(weights, tile.valueWeight, tile.valueScales, tile.valueBiases, g,
                            settings.valueBits);
    // Row scales are already inside the value scales and biases, so the coordinate scales are all
    // that is left to apply.
    return mx::multiply(out, f32(tile.valueColumnScales));
  }
  mx::array w = mx::reshape(weights, {b, h, r, l, settings.tileSize});
  auto e = [](const mx::array& a) { return mx::expand_dims(a, -3); };
  mx::array out = product(w, e(tile.valueWeight), e(tile.valueScales), e(tile.valueBiases), g,
                          settings.valueBits);
  out = mx::multiply(out, f32(e(tile.valueColumnScales)));
  return mx::reshape(out, {b, queryHeads, l, dv});
}

mx::array slabValues(const mx::array& weights, const VarianceNormalizedKVTile& slab, int count,
                     int queryHeads, const VarianceNormalizedTileSettings& settings) {
  const int b = weights.shape(0), l = weights.shape(2);
  const int h = slab.valueWeight.shape(1);
  const int r = queryHeads / h;
  const int t = settings.tileSize;
  const int dv = slab.valueColumnScales.shape(-1);
  const int g = valueGroupSize(dv);
  if (r < 2) {
    // Reverses the flattening done by slabScores: the weights are cut into tiles, and the tile
    // axis moves to 2 to line up with the slab.
    mx::array w =
        mx::transpose(mx::reshape(weights, {b, queryHeads, l, count, t}), {0, 1, 3, 2, 4});
    mx::array out =
        product(w, slab.valueWeight, slab.valueScales, slab.valueBiases, g, settings.valueBits);
    // Tiles have their own column scales, so these must be multiplied in before the tiles are
    // summed.
    return mx::sum(mx::multiply(out, f32(slab.valueColumnScales)), 2);
  }
  // Becomes [B, H, n, r, L, T]; the packed values get a size-1 axis at 3, which lets the r query
  // heads share them.
  mx::array w = mx::transpose(mx::reshape(weights, {b, h, r, l, count, t}), {0, 1, 4, 2, 3, 5});
  auto e = [](const mx::array& a) { return mx::expand_dims(a, 3); };
  mx::array out = product(w, e(slab.valueWeight), e(slab.valueScales), e(slab.valueBiases), g,
                          settings.valueBits);
  out = mx::sum(mx::multiply(out, f32(e(slab.valueColumnScales))), 2);
  return mx::reshape(out, {b, queryHeads, l, dv});
}

}  // namespace VantrelCommon
