#include "VantrelCommon/model/AttentionWithCacheUpdate.h"

#include <mlx/mlx.h>

#include <limits>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "VantrelCommon/cache/CompressedKVCache.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/model/GroupedQueryAttention.h"
#include "cpu-kernels/Attention.h"
#include "nn/Quantized.h"

namespace VantrelCommon {

namespace mx = mlx::core;

namespace {

std::optional<mx::array> maskArrayOf(const AttentionMaskMode& mask) {
  const mx::array* array = mask.firstArray();
  return array != nullptr ? std::optional<mx::array>(*array) : std::nullopt;
}

// The fused attention over the first keyLength positions of keys and values (all of them
// without keyLength), on the CPU kernels where they cover the arguments.
mx::array fusedAttentionOver(const mx::array& queries, const mx::array& keys,
                             const mx::array& values, float scale, const AttentionMaskMode& mask,
                             std::optional<int> keyLength, const std::optional<mx::array>& sinks) {
  const std::optional<mx::array> maskArray = maskArrayOf(mask);
  const std::string mode = mask.fusedModeText();
  auto prefix = [keyLength](const mx::array& a) {
    return keyLength ? positionRange(a, 0, *keyLength) : a;
  };
  const bool hasMask = maskArray.has_value(), hasSinks = sinks.has_value();
  auto composition = [scale, mode, prefix, hasMask, hasSinks](const std::vector<mx::array>& in) {
    return std::vector<mx::array>{mx::fast::scaled_dot_product_attention(
        in[0], prefix(in[1]), prefix(in[2]), scale, mode,
        hasMask ? std::optional<mx::array>(in[3]) : std::nullopt,
        hasSinks ? std::optional<mx::array>(in.back()) : std::nullopt)};
  };
  if (auto out = cpu_kernels::scaledDotProductAttention(
          queries, keys, values, scale, mask.isCausal(), maskArray, composition, keyLength, sinks))
    return *out;
  return mx::fast::scaled_dot_product_attention(queries, prefix(keys), prefix(values), scale, mode,
                                                maskArray, sinks);
}

// Each row's softmax over the scores [..., S] with its head's sink logit as one more term:
// sinks reshaped to broadcast against the scores' axes before the rows and keys.
mx::array softmaxWithSinks(const mx::array& scores, const mx::array& sinks,
                           const mx::Shape& sinkShape) {
  mx::Shape column = scores.shape();
  column.back() = 1;
  mx::array logits =
      mx::broadcast_to(mx::reshape(mx::astype(sinks, mx::float32), sinkShape), column);
  mx::array all = mx::concatenate({mx::astype(scores, mx::float32), logits}, -1);
  mx::Shape start(scores.ndim(), 0);
  mx::array weights = mx::slice(mx::softmax(all, -1), start, scores.shape());
  return mx::astype(weights, scores.dtype());
}

}  // namespace

mx::array fusedAttention(const mx::array& queries, const mx::array& keys, const mx::array& values,
                         float scale, const AttentionMaskMode& mask,
                         const std::optional<mx::array>& sinks) {
  return fusedAttentionOver(queries, keys, values, scale, mask, std::nullopt, sinks);
}

mx::array quantizedScaledDotProductAttention(const mx::array& queries,
                                             const QuantizedTensor& quantizedKeys,
                                             const QuantizedTensor& quantizedValues, float scale,
                                             const AttentionMaskMode& mask, int groupSize, int bits,
                                             const std::string& mode,
                                             const std::optional<mx::array>& sinks) {
  const int b = queries.shape(0), hq = queries.shape(1), l = queries.shape(2), d = queries.shape(3);
  const int hkv = quantizedKeys.packed.shape(-3);
  if (hkv < 1 || hq % hkv != 0) {
    throw std::invalid_argument("quantized attention needs query heads (" + std::to_string(hq) +
                                ") to be a whole multiple of key/value heads (" +
                                std::to_string(hkv) + ")");
  }
  const int repeats = hq / hkv;
  mx::array q = mx::multiply(queries, mx::array(scale, queries.dtype()));
  // Grouped-query layout: the query heads of one key/value head become rows of one product, so
  // each packed key/value head is read once and never broadcast or repeated.
  if (repeats >= 2) q = mx::reshape(q, {b, hkv, repeats * l, d});
  const auto quantization = nn::quantizationMode(mode);
  if (!quantization) throw std::invalid_argument("unknown quantization mode " + mode);
  mx::array scores = nn::quantizedMatmul(q, quantizedKeys.packed, quantizedKeys.scales,
                                         quantizedKeys.biases, groupSize, bits, *quantization);
  if (repeats >= 2) scores = mx::reshape(scores, {b, hkv, repeats, l, scores.shape(-1)});
  if (auto array = mask.firstArray()) {
    scores = applyAttentionMask(*array, scores, repeats);
  } else if (mask.isCausal()) {
    scores = applyAttentionMaskMode(mask, scores);
  }
  // Precise: this CPU build's plain softmax sums half-precision rows in their own precision.
  mx::array weights =
      sinks ? softmaxWithSinks(scores, *sinks,
                               repeats >= 2 ? mx::Shape{hkv, repeats, 1, 1} : mx::Shape{hq, 1, 1})
            : mx::softmax(scores, -1, true);
  if (repeats >= 2) weights = mx::reshape(weights, {b, hkv, repeats * l, weights.shape(-1)});
  mx::array output =
      nn::quantizedMatmul(weights, quantizedValues.packed, quantizedValues.scales,
                          quantizedValues.biases, groupSize, bits, *quantization, false);
  if (repeats >= 2) output = mx::reshape(output, {b, hq, l, output.shape(-1)});
  return output;
}

namespace {

// Quantized attention over the whole allocated storage with the positions past the offset
// masked out: the cut views of the storage are not contiguous, and the quantized product would
// copy them (the whole history) on every step. Weights of masked positions are exactly zero,
// so the result is that of attending over the valid positions. Nothing when the storage is
// exactly as long as the offset or the mask is not one the rewrite covers.
std::optional<mx::array> attendOverWholeStorage(const mx::array& queries,
                                                const QuantizedKVCache& cache, float scale,
                                                const AttentionMaskMode& mask,
                                                const std::optional<mx::array>& sinks) {
  if (!cache.keys() || !cache.values()) return std::nullopt;
  const int capacity = cache.keys()->packed.shape(-2);
  const int offset = cache.offset();
  const int l = queries.shape(2);
  if (capacity == offset || l > offset) return std::nullopt;
  mx::array columns = mx::arange(0, capacity, mx::int32);
  mx::array valid = mx::less(columns, mx::array(offset, mx::int32));
  mx::array wholeMask = valid;
  if (mask.isCausal()) {
    mx::array rows = mx::expand_dims(mx::arange(offset - l, offset, mx::int32), 1);
    wholeMask = mx::greater_equal(rows, mx::expand_dims(columns, 0));
  } else if (auto array = mask.firstArray()) {
    if (array->ndim() < 1 || array->shape(-1) != offset) return std::nullopt;
    mx::Shape padShape = array->shape();
    padShape.back() = capacity - offset;
    mx::array pad = array->dtype() == mx::bool_
                        ? mx::zeros(padShape, mx::bool_)
                        : mx::full(padShape, maskedOutValue(array->dtype()), array->dtype());
    wholeMask = mx::concatenate({*array, pad}, -1);
  }
  return quantizedScaledDotProductAttention(queries, *cache.keys(), *cache.values(), scale,
                                            AttentionMaskMode::array(wholeMask), cache.groupSize(),
                                            cache.bits(), cache.mode(), sinks);
}

}  // namespace

mx::array attentionWithCacheUpdate(const mx::array& queries, const mx::array& keys,
                                   const mx::array& values, KVCache* cache, float scale,
                                   const AttentionMaskMode& mask,
                                   const std::optional<mx::array>& sinks) {
  if (cache == nullptr) return fusedAttention(queries, keys, values, scale, mask, sinks);
  // The plain cache's storage is attended over in place, up to its offset, rather than through
  // views of its valid positions. Exactly the plain cache: its subclasses may hand out other
  // keys than their storage.
  if (typeid(*cache) == typeid(KVCacheSimple)) {
    auto& simple = static_cast<KVCacheSimple&>(*cache);
    cache->update(keys, values);
    return fusedAttentionOver(queries, *simple.keys(), *simple.values(), scale, mask,
                              simple.offset(), sinks);
  }
  if (auto turbo = dynamic_cast<TurboQuantKVCacheInterface*>(cache)) {
    if (queries.shape(2) < 2 || turbo->isCompressed()) {
      // Checked before anything is stored, so the cache stays as it was.
      if (sinks)
        throw KVCacheError("TurboQuantKVCache: compressed attention cannot apply attention sinks");
      return turbo->compressedAttention(queries, keys, values, scale, mask);
    }
    auto [k, v] = turbo->update(keys, values);
    return fusedAttention(queries, k, v, scale, mask, sinks);
  }
  if (auto attending = dynamic_cast<KVCacheAttentionProtocol*>(cache); attending && !sinks) {
    return attending->updateAndAttend(queries, keys, values, scale, mask);
  }
  if (auto quantized = dynamic_cast<QuantizedKVCacheProtocol*>(cache)) {
    auto [k, v] = quantized->updateQuantized(keys, values);
    if (auto concrete = dynamic_cast<QuantizedKVCache*>(cache)) {
      if (auto full = attendOverWholeStorage(queries, *concrete, scale, mask, sinks)) return *full;
    }
    return quantizedScaledDotProductAttention(queries, k, v, scale, mask, quantized->groupSize(),
                                              quantized->bits(), quantized->mode(), sinks);
  }
  auto [k, v] = cache->update(keys, values);
  return fusedAttention(queries, k, v, scale, mask, sinks);
}

bool usesPlainAttentionCacheRoute(const KVCache& cache) {
  if (dynamic_cast<const QuantizedKVCacheProtocol*>(&cache)) return false;
  if (dynamic_cast<const TurboQuantKVCacheInterface*>(&cache)) return false;
  // A cache that attends itself must keep its own attention: a trace of the ordinary route
  // would expand its whole history every step.
  if (dynamic_cast<const KVCacheAttentionProtocol*>(&cache)) return false;
  return true;
}

mx::array createBidirectionalMask(int queryLen, int kvLen, mx::Dtype dtype) {
  return mx::zeros({queryLen, kvLen}, dtype);
}

mx::array createBidirectionalSlidingWindowMask(int queryLen, int kvLen, int windowSize,
                                               mx::Dtype dtype) {
  if (windowSize >= kvLen) return mx::zeros({queryLen, kvLen}, dtype);
  // A sliding window moves with its query: row i stands for key position i + kvLen - queryLen.
  mx::array queries =
      mx::expand_dims(mx::add(mx::arange(0, queryLen, mx::int32), mx::array(kvLen - queryLen)), 1);
  mx::array keys = mx::expand_dims(mx::arange(0, kvLen, mx::int32), 0);
  mx::array distance = mx::abs(mx::subtract(queries, keys));
  mx::array visible = mx::less(distance, mx::array(windowSize, mx::int32));
  return mx::where(visible, mx::array(0.0f, dtype),
                   mx::array(-std::numeric_limits<float>::infinity(), dtype));
}

}  // namespace VantrelCommon
