/*
 * Lets one layer's keys and values serve several attention calls. storeSharedKV runs in the source
 * layer and wraps them as a regular or a quantized state; attendSharedKV later reads that state,
 * without touching the cache, and picks the matching attention.
 */
#include "VantrelLLM/SharedKVAttention.h"

#include <mlx/mlx.h>

#include "VantrelCommon/cache/QuantizedKVCache.h"
#include "VantrelCommon/model/AttentionWithCacheUpdate.h"
#include "nn/Normalization.h"

namespace VantrelLLM {

mx::array RMSNoScale::operator()(const mx::array& x) {
  return nn::rmsNorm(x, std::nullopt, eps);
}

Gemma4SharedKVState storeSharedKV(KVCache* cache, const mx::array& keys, const mx::array& values) {
  // The cast yields null both for a regular cache and for no cache at all, so a null cache falls
  // through to the last return.
  if (auto quantized = dynamic_cast<QuantizedKVCacheProtocol*>(cache)) {
    auto [qk, qv] = quantized->updateQuantized(keys, values);
    return Gemma4SharedKVState::quantized(std::move(qk), std::move(qv), quantized->groupSize(),
                                          quantized->bits(), quantized->mode());
  }
  if (cache) {
    auto [k, v] = cache->update(keys, values);
    return Gemma4SharedKVState::regular(std::move(k), std::move(v));
  }
  return Gemma4SharedKVState::regular(keys, values);
}

mx::array attendSharedKV(const mx::array& queries, const Gemma4SharedKVState& state, float scale,
                         const AttentionMaskMode& mask) {
  auto cut = mask;
  const int keyLength = state.sequenceLength();
  // Masks without an array pass unchanged, as do arrays no wider than the keys. With 6 keys, a
  // mask of 10 columns keeps columns 0 to 5.
  if (const auto* array = mask.firstArray(); array && array->shape(-1) > keyLength) {
    auto stop = array->shape();
    stop.back() = keyLength;
    cut = AttentionMaskMode::array(mx::slice(*array, mx::Shape(stop.size(), 0), stop));
  }
  if (!state.isQuantized()) {
    const auto& r = state.regularValue();
    return fusedAttention(queries, r.keys, r.values, scale, cut);
  }
  const auto& q = state.quantizedValue();
  return quantizedScaledDotProductAttention(queries, q.keys, q.values, scale, cut, q.groupSize,
                                            q.bits, q.mode);
}

}  // namespace VantrelLLM
