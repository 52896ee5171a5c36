#pragma once

// The plain reference of compressed attention (the formula of turbo_reference.py as array
// operations): the cache's stored codes decoded back to vectors (codebook[index] * norm, rotated
// out of the codec's space; raw keys as they are; affine keys dequantized), then ordinary
// softmax attention in float32 with the mask. Only for checking the kernels.

#include <mlx/mlx.h>

#include <vector>

#include "VantrelCommon/cache/MSECodec.h"
#include "VantrelCommon/cache/TurboQuantKVCache.h"
#include "VantrelCommon/kernels/TurboQuantPacking.h"
#include "VantrelCommon/model/AttentionMaskMode.h"
#include "test-support/ArrayValues.h"

namespace turbotest {

namespace mx = mlx::core;

// codes [B, H, T, PW] and norms [B, H, T] -> vectors [B, H, T, dim] in the original space.
inline mx::array decodeCodes(const mx::array& packed, const mx::array& norms,
                             const VantrelCommon::MSECodec& codec, int dim,
                             const std::optional<mx::array>& scale = std::nullopt) {
  auto words = test_support::indexValues(packed);
  auto cb = test_support::floatValues(codec.codebook);
  const int b = packed.shape(0), h = packed.shape(1), t = packed.shape(2), pw = packed.shape(3);
  std::vector<float> decoded(static_cast<size_t>(b) * h * t * dim);
  for (size_t v = 0; v < static_cast<size_t>(b) * h * t; ++v) {
    for (int d = 0; d < dim; ++d) {
      decoded[v * dim + d] =
          cb[VantrelCommon::unpackTurboIndex(words.data() + v * pw, d, codec.bits)];
    }
  }
  mx::array y(decoded.data(), {b, h, t, dim}, mx::float32);
  if (scale) y = mx::multiply(y, *scale);
  return mx::multiply(mx::matmul(y, codec.rotation), mx::expand_dims(norms, -1));
}

inline mx::array referenceAttention(const mx::array& queries, const mx::array& keys,
                                    const mx::array& values, float scale,
                                    const VantrelCommon::AttentionMaskMode& mask) {
  const int hq = queries.shape(1);
  const int hkv = keys.shape(1);
  mx::array k = mx::repeat(keys, hq / hkv, 1);
  mx::array v = mx::repeat(values, hq / hkv, 1);
  mx::array s = mx::multiply(mx::matmul(mx::astype(queries, mx::float32), mx::swapaxes(k, -1, -2)),
                             mx::array(scale));
  const int l = queries.shape(2);
  const int t = keys.shape(2);
  if (const mx::array* m = mask.firstArray()) {
    s = m->dtype() == mx::bool_ ? mx::where(*m, s, mx::array(-1e30f)) : mx::add(s, *m);
  } else if (mask.isCausal()) {
    s = mx::where(mx::tri(l, t, t - l, mx::bool_), s, mx::array(-1e30f));
  }
  return mx::matmul(mx::softmax(s, -1, true), v);
}

// The cache's stored keys and values decoded [B, H, T, D] (after its compressed attention).
inline std::pair<mx::array, mx::array> decodedHistory(const VantrelCommon::TurboQuantKVCache& cache,
                                                      int dim) {
  auto state = cache.state();
  auto valueCodec = VantrelCommon::sharedMSECodec(dim, cache.valueBits(), cache.seed() + 1);
  if (cache.keyBits() == 0) {
    return {mx::astype(state[0], mx::float32), decodeCodes(state[1], state[2], *valueCodec, dim)};
  }
  if (cache.keyBits() == 8) {
    mx::array keys =
        mx::dequantize(state[0], mx::astype(state[1], mx::float32),
                       mx::astype(state[2], mx::float32), cache.keyGroupSize(), 8, "affine");
    return {keys, decodeCodes(state[3], state[4], *valueCodec, dim)};
  }
  auto keyCodec = VantrelCommon::sharedMSECodec(dim, cache.keyBits(), cache.seed());
  std::optional<mx::array> scale;
  if (state.size() == 5) scale = state[4];
  return {decodeCodes(state[0], state[1], *keyCodec, dim, scale),
          decodeCodes(state[2], state[3], *valueCodec, dim)};
}

}  // namespace turbotest
