// Attention of new queries over a turbo-quant cache's compressed history: flash kernels for
// decode steps and causal chunks, an unfused path (scores, mask, softmax, weighted values) for
// array masks and unmasked chunks. Values and codebook keys are read packed; the output is
// rotated back out of the value codec's space.

#include <mlx/mlx.h>

#include <limits>

#include "VantrelCommon/cache/Float32QuantizedProduct.h"
#include "VantrelCommon/cache/TurboQuantKVCache.h"
#include "VantrelCommon/kernels/TurboQuantFlash.h"
#include "VantrelCommon/kernels/TurboQuantPacking.h"
#include "VantrelCommon/kernels/TurboQuantScoreValue.h"
#include "runtime/Fatal.h"

namespace VantrelCommon {

namespace mx = mlx::core;

namespace {

// This is the lowest finite float32, not negative infinity, so a row with every column masked
// still gives finite softmax weights instead of NaN.
constexpr float kMaskedScore = -3.4028235e38f;

// A [B, H, capacity, ...] buffer as [B * H, capacity, ...] (no copy).
mx::array byKVRow(const mx::array& buffer) {
  // Only axes 0 and 1 are folded, so batch and head become one row index: [2, 4, 256, 16] turns
  // into [8, 256, 16], and a rank 3 norms buffer into [8, 256].
  mx::Shape shape = {buffer.shape(0) * buffer.shape(1)};
  for (size_t axis = 2; axis < buffer.ndim(); ++axis) shape.push_back(buffer.shape(axis));
  return mx::reshape(buffer, shape);
}

mx::array maskedScores(const mx::array& scores, const AttentionMaskMode& mask, int chunk,
                       int tokens) {
  // A boolean array selects which scores survive; an array of another type is taken as an additive
  // bias.
  if (const mx::array* m = mask.firstArray()) {
    if (m->dtype() == mx::bool_) return mx::where(*m, scores, mx::array(kMaskedScore));
    return mx::add(scores, *m);
  }
  if (mask.isCausal()) {
    // The diagonal offset lets row i see columns 0 to i + tokens - chunk. With chunk 3 and tokens
    // 5, row 0 sees columns 0 to 2 and row 2 sees all five.
    mx::array allowed =
        mx::reshape(mx::tri(chunk, tokens, tokens - chunk, mx::bool_), {1, 1, chunk, tokens});
    return mx::where(allowed, scores, mx::array(kMaskedScore));
  }
  return scores;
}

}  // namespace

// Compresses what is held, appends the new positions and attends over the result. The key mode and
// the mask then choose between a flash kernel and the unfused path through valueStage.
mx::array TurboQuantKVCache::compressedAttention(const mx::array& queries, const mx::array& keys,
                                                 const mx::array& values, float scale,
                                                 const AttentionMaskMode& mask) {
  const int d = keys.shape(3);
  const int b = queries.shape(0), qh = queries.shape(1), l = queries.shape(2);
  const int kvh = keys.shape(1);
  if (kvh < 1 || qh % kvh != 0 || values.shape(3) != d || queries.shape(3) != d) {
    runtime::fatal("TurboQuantKVCache: query, key and value heads or widths do not agree");
  }
  // The raw history must be compressed before the append, and offset_ is read after it, so that t
  // counts the new positions too and the queries can attend to them.
  if (!isCompressed_) compressRawCache();
  appendCompressed(keys, values);
  const int t = offset_;
  const int r = qh / kvh;
  const int rows = b * qh * l;
  const auto& valueCodec = *valueMSECodec_;
  // The buffers go in with their spare capacity; t, passed alongside, tells the kernels how many
  // positions are filled.
  const TurboCodes valueCodes{byKVRow(*valPackedMSE_), byKVRow(*valNorms_), valueCodec.codebook,
                              valueBits_};
  const mx::array& valueRotation = valueCodec.rotation;
  auto finish = [&](mx::array out) {
    out = mx::reshape(out, {b, qh, l, d});
    return out.dtype() == queries.dtype() ? out : mx::astype(out, queries.dtype());
  };
  // A causal mask hides nothing from a single newest query, so for l == 1 it is handled exactly
  // like no mask.
  const bool flashMask = mask.isNone() || mask.isCausal();
  mx::array q32 = mx::astype(queries, mx::float32);
  mx::array scale32(scale, mx::float32);

  // Unfused value stage: softmax weights [B, QH, L, T] -> output in the queries' space.
  auto valueStage = [&](const mx::array& scores) {
    mx::array weights = mx::reshape(mx::softmax(maskedScores(scores, mask, l, t), -1), {rows, t});
    mx::array out = turboValue(weights, valueCodes.packed, valueCodes.norms, valueCodes.codebook, t,
                               r, l, valueBits_, d);
    out = mx::matmul(mx::reshape(out, {b, qh, l, d}), valueRotation);
    return finish(out);
  };

  // Raw and affine keys were stored without the codec's rotation, so here the queries are scaled
  // but not rotated.
  if (rawKeyMode_ || affineKeyMode_) {
    if (flashMask && l == 1) {
      mx::array q = mx::reshape(mx::multiply(q32, scale32), {rows, d});
      const TurboFlashPartials partials =
          rawKeyMode_ ? turboFlashPass1RawKeys(q, byKVRow(*rawKeys_), valueCodes, t, r, d)
                      : turboFlashPass1AffineKeys(q, byKVRow(*affKeyW_), byKVRow(*affKeyScales_),
                                                  byKVRow(*affKeyBiases_), keyGroupSize_,
                                                  valueCodes, t, r, d);
      // Rounds t / 64 up: 130 positions give 3 blocks.
      const int numBlocks = (t + 63) / 64;
      return finish(turboFlashPass2(partials, d, numBlocks, rows, valueRotation));
    }
    if (rawKeyMode_) {
      mx::array k = mx::astype(positionRange(*rawKeys_, 0, t), mx::float32);
      if (r >= 2) {
        // Repeats each key head r times in place, so neighbouring query heads share one. With 2
        // key heads and r = 3, query heads 0 to 2 read head 0 and 3 to 5 read head 1.
        k = mx::reshape(mx::tile(mx::expand_dims(k, 2), {1, 1, r, 1, 1}), {b, qh, t, d});
      }
      mx::array scores = mx::multiply(mx::matmul(q32, mx::transpose(k, {0, 1, 3, 2})), scale32);
      return valueStage(scores);
    }
    mx::array q = mx::multiply(q32, scale32);
    mx::array w = positionRange(*affKeyW_, 0, t);
    mx::array s = positionRange(*affKeyScales_, 0, t);
    mx::array z = positionRange(*affKeyBiases_, 0, t);
    if (r >= 2) {
      // Instead of tiling the packed keys, the query heads are split into groups of r and the keys
      // get an axis of length 1 that broadcasts over each group.
      q = mx::reshape(q, {b, kvh, r, l, d});
      w = mx::expand_dims(w, -3);
      s = mx::expand_dims(s, -3);
      z = mx::expand_dims(z, -3);
    }
    mx::array scores = float32QuantizedMatmul(q, w, s, z, true, keyGroupSize_, 8);
    if (r >= 2) scores = mx::reshape(scores, {b, qh, l, t});
    return valueStage(scores);
  }

  // The codes hold rotated keys, so the queries must be rotated by the same codec. encodeKeys also
  // packs under keyCalibScale_ when it is set, hence the matching factor on the query.
  mx::array qr = mx::multiply(mx::matmul(q32, keyMSECodec_->rotationT), scale32);
  if (keyCalibScale_) qr = mx::multiply(qr, *keyCalibScale_);
  qr = mx::reshape(qr, {rows, d});
  const TurboCodes keyCodes{byKVRow(*keyPackedMSE_), byKVRow(*keyNorms_), keyMSECodec_->codebook,
                            keyBits_};
  if (flashMask && l == 1) {
    return finish(turboFlashAttention(qr, keyCodes, valueCodes, t, r, d, valueRotation,
                                      std::nullopt, TurboFlashSinglePassMode::automatic,
                                      std::nullopt));
  }
  // t - l is the number of positions before this chunk: 10 held positions with a chunk of 4 give
  // 6.
  if (mask.isCausal()) {
    return finish(turboFlashAttentionCausal(qr, keyCodes, valueCodes, t, r, d, l, t - l,
                                            valueRotation, std::nullopt));
  }
  mx::array scores =
      turboScore(qr, keyCodes.packed, keyCodes.norms, keyCodes.codebook, t, r, l, keyBits_, d);
  return valueStage(mx::reshape(scores, {b, qh, l, t}));
}

}  // namespace VantrelCommon
