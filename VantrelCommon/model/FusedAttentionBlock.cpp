/*
 * Runs a whole residual attention step (input norm, projections, rotation, cache write, attention,
 * output projection, optional post norm and the addition to h) as one block for a single position.
 * The entry function checks that the cache, norms, projections and rotary layer have forms the
 * block can express, gathers their arrays and shape, and returns nothing when one does not fit. It
 * also supplies the same computation composed of framework operations, which reads its inputs by
 * position in a flat list. After a successful run the updated keys and values go back to the
 * cache.
 */
#include "VantrelCommon/model/FusedAttentionBlock.h"

#include <mlx/mlx.h>

#include <array>
#include <typeinfo>
#include <vector>

#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/RotatingKVCache.h"
#include "VantrelCommon/model/FusedLayers.h"
#include "VantrelCommon/model/RoPEScaled.h"
#include "cpu-kernels/Blocks.h"

namespace VantrelCommon {

namespace {

// The block composed of framework operations from the fused block's inputs: h, the norm's
// weight, each projection's arrays and bias, the head norms' weights, the post norm's weight,
// the rotary frequencies, the keys and values storage.
cpu_kernels::Composition composedAttentionBlock(std::array<cpu_kernels::BlockProjection, 4> kinds,
                                                std::array<bool, 4> biased, bool headNorms,
                                                std::optional<float> postEps,
                                                cpu_kernels::AttentionBlockShape shape,
                                                bool frequencies, cpu_kernels::AttentionStep step) {
  // Captures by value, since the returned function outlives these parameters.
  return [=](const std::vector<mx::array>& in) {
    const int Hq = shape.heads, Hkv = shape.kvHeads, D = shape.headDim;
    // Start of each projection's arrays in the input list, after h and the norm weight. A
    // quantized projection takes three places, a plain one takes one, and a bias adds one. Four
    // quantized projections without biases give 2, 5, 8, 11 and 14; the last entry is where the
    // optional norm weights begin.
    std::array<std::size_t, 5> at{2};
    for (int i = 0; i < 4; ++i) {
      at[i + 1] = at[i] + (kinds[i].quantized ? 3 : 1) + (biased[i] ? 1 : 0);
    }
    auto project = [&](int i, const mx::array& x) {
      std::size_t first = at[i];
      mx::array y = composedProjection(kinds[i], x, in, first);
      // The bias follows the projection's own arrays, so first must have moved past them by the
      // time it is read here.
      return biased[i] ? mx::add(y, in[first]) : y;
    };
    const mx::array n = mx::fast::rms_norm(in[0], in[1], shape.normEps);
    // norm: the input holding the heads' norm weight, 0 for none (input 0 is h).
    auto heads = [&](int i, int count, std::size_t norm) {
      // The fixed leading ones hold this to one sequence and one position; the transpose then
      // gives [1, count, 1, D], the layout that rotation and attention use.
      mx::array x = mx::reshape(project(i, n), {1, 1, count, D});
      if (norm != 0) x = mx::fast::rms_norm(x, in[norm], shape.headNormEps);
      return mx::transpose(x, {0, 2, 1, 3});
    };
    auto rotate = [&](const mx::array& x) {
      // Counted from the end, because the number of arrays before the frequencies varies with
      // biases and norms. The base is left empty since the framework's rotation takes either a
      // base or frequencies, not both.
      if (frequencies)
        return mx::fast::rope(x, shape.rotaryDimensions, shape.traditional, std::nullopt,
                              shape.rotaryScale, step.position, in[in.size() - 3]);
      return mx::fast::rope(x, shape.rotaryDimensions, shape.traditional, shape.base,
                            shape.rotaryScale, step.position);
    };
    // The query norm's weight comes directly before the key norm's.
    const std::size_t queryNorm = headNorms ? at[4] : 0, keyNorm = headNorms ? at[4] + 1 : 0;
    const mx::array q = rotate(heads(0, Hq, queryNorm));
    const mx::array k = rotate(heads(1, Hkv, keyNorm));
    const mx::array v = heads(2, Hkv, 0);
    // The step fills exactly one place along the sequence axis; it must be written before the
    // slices below so that the position attends to itself.
    const mx::Shape start = {0, 0, step.slot, 0}, stop = {1, Hkv, step.slot + 1, D};
    const mx::array keys = mx::slice_update(in[in.size() - 2], k, start, stop);
    const mx::array values = mx::slice_update(in[in.size() - 1], v, start, stop);
    // Leaves out storage beyond the filled part, whose contents must not enter the softmax. No
    // mask is needed, as every place kept may be attended.
    const mx::Shape valid = {1, Hkv, step.attended, D};
    mx::array o = mx::fast::scaled_dot_product_attention(q, mx::slice(keys, {0, 0, 0, 0}, valid),
                                                         mx::slice(values, {0, 0, 0, 0}, valid),
                                                         shape.scale, "");
    o = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {1, 1, Hq * D});
    mx::array branch = project(3, o);
    // The post norm's weight sits after the two head norms when they exist, otherwise directly
    // after the projections.
    if (postEps) branch = mx::fast::rms_norm(branch, in[at[4] + (headNorms ? 2 : 0)], *postEps);
    // The caller relies on this order: the residual result, then the keys, then the values.
    return std::vector<mx::array>{mx::add(in[0], branch), keys, values};
  };
}

}  // namespace

std::optional<mx::array> fusedResidualAttention(const mx::array& h,
                                                const AttentionBlockLayers& layers,
                                                const AttentionMaskMode& mask, KVCache* cache) {
  // Exactly the plain or the rotating cache, whose storage attention reads in place; one
  // position at a time.
  if (cache == nullptr || mask.firstArray() != nullptr) return std::nullopt;
  const RoPEOffset position = cache->ropeOffset();
  // One number serves as both rotation position and cache offset below, so per-sequence offsets or
  // a position that differs from the offset cannot be expressed.
  if (!position.isScalar() || position.scalarValue() != cache->offset()) return std::nullopt;
  const int offset = cache->offset();
  KVCacheSimple* simple = nullptr;
  RotatingKVCache* rotating = nullptr;
  std::optional<RotatingKVCache::InPlaceStep> ring;
  std::optional<mx::array> keys, values;
  // Starting values for the plain cache: with 5 positions stored, the new one is rotated as
  // position 5, written to slot 5, and attends over 6 entries.
  cpu_kernels::AttentionStep step{offset, offset, offset + 1};
  // An exact type match, since a derived cache could store or attend differently; it also makes
  // the static cast valid.
  if (typeid(*cache) == typeid(KVCacheSimple)) {
    simple = static_cast<KVCacheSimple*>(cache);
    keys = simple->keys();
    values = simple->values();
  } else if (typeid(*cache) == typeid(RotatingKVCache)) {
    rotating = static_cast<RotatingKVCache*>(cache);
    // The ring supplies its own slot and attended length, because the write place may differ from
    // the offset once it wraps. The rotation keeps the true offset.
    ring = rotating->inPlaceStep();
    if (ring) {
      keys = ring->keys;
      values = ring->values;
      step.slot = ring->slot;
      step.attended = ring->attended;
    }
  }
  // Covers other cache types, a ring without an in-place step, and a cache that has no storage
  // yet.
  if (!keys || !values) return std::nullopt;
  const auto inputNorm = blockNorm(*layers.inputNorm);
  if (!inputNorm) return std::nullopt;
  // The block has one flag and one epsilon for both head norms, so they must come as a pair and
  // agree on epsilon.
  if ((layers.queryNorm == nullptr) != (layers.keyNorm == nullptr)) return std::nullopt;
  std::optional<cpu_kernels::BlockNorm> queryNorm, keyNorm, postNorm;
  if (layers.queryNorm) {
    queryNorm = blockNorm(*layers.queryNorm);
    keyNorm = blockNorm(*layers.keyNorm);
    if (!queryNorm || !keyNorm || queryNorm->eps != keyNorm->eps) return std::nullopt;
  }
  if (layers.postNorm) {
    postNorm = blockNorm(*layers.postNorm);
    if (!postNorm) return std::nullopt;
  }
  std::array<cpu_kernels::BlockProjection, 4> kinds;
  std::array<std::optional<mx::array>, 4> biases;
  std::array<bool, 4> biased{};
  const std::array<nn::Linear*, 4> projections = {layers.q, layers.k, layers.v, layers.o};
  for (int i = 0; i < 4; ++i) {
    // One projection without a block form rules out the whole block, as all four run inside it.
    auto kind = blockProjection(*projections[i], true);
    if (!kind) return std::nullopt;
    kinds[i] = std::move(*kind);
    biases[i] = projections[i]->bias;
    biased[i] = biases[i].has_value();
  }
  cpu_kernels::AttentionBlockShape shape;
  // The rotary layers that are one rotation by fixed frequencies.
  std::optional<mx::array> frequencies;
  // Again an exact match, so a derived rotary layer with its own behaviour is not mistaken for the
  // plain one.
  if (typeid(*layers.rope) == typeid(nn::RoPE)) {
    const auto& rope = static_cast<const nn::RoPE&>(*layers.rope);
    shape.rotaryDimensions = rope.dimensions;
    shape.traditional = rope.traditional;
    shape.base = rope.base;
    shape.rotaryScale = rope.scale;
  } else if (typeid(*layers.rope) == typeid(Llama3RoPE)) {
    const auto& rope = static_cast<const Llama3RoPE&>(*layers.rope);
    shape.rotaryDimensions = rope.dims;
    shape.traditional = rope.traditional;
    // These frequencies take the place of base and scale, which stay at the shape's defaults.
    frequencies = rope.freqs;
  } else {
    return std::nullopt;
  }
  shape.heads = layers.heads;
  shape.kvHeads = layers.kvHeads;
  shape.headDim = layers.headDim;
  shape.normEps = inputNorm->eps;
  // The zero is not used for any norm, since the head norms are then absent.
  shape.headNormEps = queryNorm ? queryNorm->eps : 0.0f;
  shape.scale = layers.scale;
  std::optional<mx::array> queryWeight, keyWeight;
  if (queryNorm) {
    queryWeight = queryNorm->weight;
    keyWeight = keyNorm->weight;
  }
  std::optional<float> postEps;
  if (postNorm) postEps = postNorm->eps;
  // The composition is built from the same kinds, bias flags, shape and step as the direct
  // arguments. A change to the inputs or their order must be made in both, or its positional
  // lookups would read the wrong arrays.
  auto out = cpu_kernels::attentionBlock(
      h, inputNorm->weight, kinds, biases, queryWeight, keyWeight, postNorm, frequencies, *keys,
      *values, step, shape,
      composedAttentionBlock(kinds, biased, queryNorm.has_value(), postEps, shape,
                             frequencies.has_value(), step));
  if (!out) return std::nullopt;
  // Only now is the step handed to the cache; skipping this would lose the new key and value for
  // later positions. In the other branch ring is set, because a rotating cache without it has
  // already returned.
  if (simple) {
    simple->takeWrittenStep((*out)[1], (*out)[2]);
  } else {
    rotating->takeWrittenStep(*ring, (*out)[1], (*out)[2]);
  }
  return (*out)[0];
}

}  // namespace VantrelCommon
