/*
 * Turns a JSON configuration into a decoder, and keeps cached sequences consistent when they
 * outgrow the original context. The key tables fill Phi3Configuration, whose layout() carries the
 * sizes and a rope maker to the blocks and the inner model. checkConstructionLimits() is a
 * separate call to make before building a model, as the constructors here do not make it. Across
 * calls LongContextDecoderInner shares seen_, guarded by mutex_: a call takes its list's entry out
 * and puts one back only while the sequence still fits the original context.
 */
#include "VantrelLLM/models/Phi3.h"

#include <mlx/mlx.h>

#include <algorithm>
#include <cmath>

#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/RoPEScaled.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"

namespace VantrelLLM {

// Built once, on first use, and shared by decode() and encode(), so a key added here is both read
// and written.
const ConfigurationKeys<RopeScalingWithFactorArrays>& RopeScalingWithFactorArrays::keys() {
  using C = RopeScalingWithFactorArrays;
  static const auto k = ConfigurationKeys<C>()
                            .optional("long_factor", &C::longFactor)
                            .optional("short_factor", &C::shortFactor)
                            .optional("factor", &C::factor)
                            .optional("type", &C::type)
                            .optional("long_mscale", &C::longMScale)
                            .optional("short_mscale", &C::shortMScale)
                            .optional("attention_factor", &C::attentionFactor);
  return k;
}

RopeScalingWithFactorArrays RopeScalingWithFactorArrays::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void RopeScalingWithFactorArrays::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

const ConfigurationKeys<Phi3Configuration>& Phi3Configuration::keys() {
  using C = Phi3Configuration;
  static const auto k =
      ConfigurationKeys<C>()
          .with(llamaSizeKeys<C>)
          .with(llamaNormAndVocabularyKeys<C>)
          .required(llamaKeys::numKeyValueHeads, &C::kvHeads)
          .with(llamaRopeKeys<C>)
          .defaulted("partial_rotary_factor", &C::partialRotaryFactor)
          .required(llamaKeys::maxPositionEmbeddings, &C::maxPositionEmbeddings)
          .required("original_max_position_embeddings", &C::originalMaxPositionEmbeddings)
          .defaulted(llamaKeys::tieWordEmbeddings, &C::tieWordEmbeddings)
          .optional("sliding_window", &C::slidingWindow);
  return k;
}

Phi3Configuration Phi3Configuration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void Phi3Configuration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

// Integer division: 3072 over 32 heads gives 96. Without heads the result is 0 rather than a
// division by zero, which lets checkConstructionLimits() run on such a configuration.
int Phi3Configuration::headDimensions() const {
  return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
}

int Phi3Configuration::ropeDimensions() const {
  return partialRotaryDimensions(partialRotaryFactor, headDimensions());
}

std::shared_ptr<nn::RoPELayer> Phi3Configuration::makeRope() const {
  float scale = 1;
  if (ropeScaling && ropeScaling->type) {
    const auto& type = *ropeScaling->type;
    // A factor of 4 gives scale 0.25, so position 8 is rotated as position 2 would be.
    if (type == "linear" && ropeScaling->factor) scale = 1 / *ropeScaling->factor;
    // Both lists are needed. With one missing, control falls through to the plain embedding at
    // scale 1, since "factor" is read for "linear" alone.
    if ((type == "su" || type == "longrope") && ropeScaling->shortFactor &&
        ropeScaling->longFactor) {
      return std::make_shared<SuScaledRoPE>(
          ropeDimensions(), ropeTheta, maxPositionEmbeddings, originalMaxPositionEmbeddings,
          *ropeScaling->shortFactor, *ropeScaling->longFactor, ropeScaling->attentionFactor,
          ropeScaling->attentionFactor);
    }
  }
  return std::make_shared<nn::RoPE>(ropeDimensions(), ropeTraditional, ropeTheta, scale);
}

DecoderLayout Phi3Configuration::layout() const {
  auto layout = recordLayout(*this, headDimensions(), rmsNormEps);
  // The lambda holds a copy of the configuration, so the layout stays usable after this object is
  // gone.
  layout.rope = [configuration = *this] { return configuration.makeRope(); };
  slideEveryBlock(layout, slidingWindow, hiddenLayers);
  return layout;
}

void Phi3Configuration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  checkPartialRotaryFactor(partialRotaryFactor, headDimensions(), context);
  checkContextLengths(maxPositionEmbeddings, originalMaxPositionEmbeddings, context);
  // Phrased as the values to accept, so NaN and infinity are refused along with zero and
  // negatives; makeRope() divides by this factor. For other types the factor is not read and so
  // not checked.
  if (ropeScaling && ropeScaling->type == "linear" && ropeScaling->factor &&
      !(std::isfinite(*ropeScaling->factor) && *ropeScaling->factor > 0)) {
    throw ModelFactoryError::invalidConfiguration(context +
                                                  ": rope_scaling factor must be positive");
  }
  if (ropeScaling && ropeScaling->attentionFactor) {
    checkRoPEAttentionFactor(*ropeScaling->attentionFactor, "LongRoPE");
  }
  layout().check(context);
}

// Queries take heads * D of the output, keys and values kvHeads * D each: 32 heads, 8 key/value
// heads and D = 96 give (32 + 16) * 96 = 4608.
Phi3Attention::Phi3Attention(const DecoderLayout& layout)
    : qkv(std::make_shared<nn::Linear>(
          layout.hiddenSize, (layout.attentionHeads + 2 * layout.kvHeads) * layout.headDim,
          false)) {
  takeShape(layout);
  wo = std::make_shared<nn::Linear>(heads * headDim, layout.hiddenSize, false);
  registerModule("qkv_proj", qkv);
  registerModule("o_proj", wo);
}

mx::array Phi3Attention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                    KVCache* cache) {
  const int B = x.shape(0);
  const int L = x.shape(1);
  // The list holds cut points, not sizes: with 32 heads, 8 key/value heads and D = 96 the cuts at
  // 3072 and 3840 leave parts of 3072, 768 and 768. Their order must match the rows of the fused
  // weight.
  const auto parts = mx::split((*qkv)(x), {heads * headDim, (heads + kvHeads) * headDim}, -1);
  return attendHeads(mx::reshape(parts[0], {B, L, heads, -1}),
                     mx::reshape(parts[1], {B, L, kvHeads, -1}),
                     mx::reshape(parts[2], {B, L, kvHeads, -1}), mask, cache);
}

namespace {

class Phi3TransformerBlock : public DecoderBlock {
 public:
  explicit Phi3TransformerBlock(const DecoderLayout& layout)
      : DecoderBlock(layout, std::make_shared<Phi3Attention>(layout),
                     std::make_shared<DecoderFusedGatedMLP>(
                         layout.hiddenSize, layout.intermediateSize, "gate_up_proj", "down_proj")) {
  }
};

}  // namespace

void checkContextLengths(int maxPositionEmbeddings, int originalMaxPositionEmbeddings,
                         const std::string& context) {
  for (const auto& [key, value] :
       {std::pair{"max_position_embeddings", maxPositionEmbeddings},
        {"original_max_position_embeddings", originalMaxPositionEmbeddings}}) {
    if (value < 1) {
      throw ModelFactoryError::invalidConfiguration(
          context + ": " + key + " must be at least 1, got " + std::to_string(value));
    }
  }
}

std::optional<int> longContextSwitch(const nn::RoPELayer& rope) {
  const auto* su = dynamic_cast<const SuScaledRoPE*>(&rope);
  if (!su) return std::nullopt;
  // Equal scales and equal frequencies mean that crossing the context changes nothing, so no ids
  // need to be kept. The arrays are compared only when the scales match, as item() forces an
  // evaluation.
  if (su->scale == su->shortScale && mx::array_equal(su->freqs, su->shortFreqs).item<bool>())
    return std::nullopt;
  return su->originalMaxPositionEmbeddings;
}

LongContextDecoderInner::LongContextDecoderInner(const DecoderLayout& layout,
                                                 const BlockBuilder& makeBlock,
                                                 std::shared_ptr<nn::UnaryLayer> finalNorm,
                                                 std::optional<int> switchAt)
    : DecoderModelInner(layout, makeBlock, std::move(finalNorm)), switchAt(switchAt) {}

namespace {

// The first `count` positions of the chunks [B, n] on axis 1.
std::vector<mx::array> firstPositions(std::vector<mx::array> chunks, int count) {
  // With count 5 and chunks of 3 and 4 positions, the first is kept whole and the second cut to 2.
  // The result is shorter than count if the chunks run out, so the caller checks the recorded
  // length first.
  std::vector<mx::array> kept;
  for (auto& chunk : chunks) {
    if (count <= 0) break;
    const int n = chunk.shape(1);
    kept.push_back(n <= count ? std::move(chunk)
                              : mx::slice(chunk, {0, 0}, {chunk.shape(0), count}));
    count -= n;
  }
  return kept;
}

}  // namespace

mx::array LongContextDecoderInner::operator()(const mx::array& tokens,
                                              const std::optional<KVCacheList>& cache) {
  // Without a switch point, or without a cache to identify the sequence by, there is nothing to
  // track and the plain forward does.
  if (!switchAt || !cache || cache->empty() || !cache->front())
    return DecoderModelInner::operator()(tokens, cache);
  const auto& first = cache->front();
  const int offset = first->offset();
  const int length = tokens.shape(1);
  std::optional<std::vector<mx::array>> history;
  // history stays empty of value unless every id before this call is known. At offset 0 there are
  // none, so an empty list is already complete.
  if (offset == 0) history.emplace();
  {
    // The lock covers only the bookkeeping, never the forward pass, so calls on different cache
    // lists do not wait for each other's computation here.
    const std::lock_guard lock(mutex_);
    std::erase_if(seen_, [](const Seen& seen) { return seen.cache.expired(); });
    // Two pointers neither of which orders before the other share one owner. This compares
    // identity without locking the weak pointer, and a new cache at a reused address is not
    // mistaken for an old one.
    const auto at = std::find_if(seen_.begin(), seen_.end(), [&](const Seen& seen) {
      return !seen.cache.owner_before(first) && !first.owner_before(seen.cache);
    });
    if (at != seen_.end()) {
      // An offset below the recorded length means the cache was trimmed, so the ids are cut to
      // match. An offset above it means positions were added unseen, and the history is given up.
      if (offset > 0 && offset <= at->length)
        history = firstPositions(std::move(at->tokens), offset);
      // Removed in either case: the ids may have been moved out, and a list must not end up with
      // two entries.
      seen_.erase(at);
    }
  }
  // The bound is inclusive: with a switch at 4096 and offset 4090, 6 tokens end at 4096 and stay
  // on the short side, while 7 cross it.
  if (offset + length <= *switchAt) {
    if (history) {
      history->push_back(tokens);
      const std::lock_guard lock(mutex_);
      seen_.push_back({first, std::move(*history), offset + length});
    }
    return DecoderModelInner::operator()(tokens, cache);
  }
  // At offset 0 the whole sequence is computed in this one call, and beyond the switch the list
  // has already passed it; neither needs a second reading.
  const bool crosses = offset > 0 && offset <= *switchAt;
  // All caches must stand at the same offset and accept trimming before the first is touched,
  // otherwise some layers would be emptied and others not.
  const bool trimmable = std::all_of(cache->begin(), cache->end(), [offset](const auto& c) {
    return c && c->offset() == offset && c->isTrimmable();
  });
  if (!crosses || !history || !trimmable) return DecoderModelInner::operator()(tokens, cache);
  // Removing offset positions brings each cache back to 0, so the forward below fills it again
  // with the full sequence of offset + length tokens.
  for (const auto& c : *cache) c->trim(offset);
  history->push_back(tokens);
  const auto h = DecoderModelInner::operator()(mx::concatenate(*history, 1), cache);
  // The caller passed only the new tokens, so the reread positions are dropped and rows offset to
  // the end are returned.
  return mx::slice(h, {0, offset, 0}, h.shape());
}

// The builder owns its copy of the layout. The rope made in the last argument exists only to be
// asked whether its two sides differ; layers get theirs through layout.rope.
Phi3Model::Phi3Model(const Phi3Configuration& configuration)
    : DenseDecoderModel(
          configuration.layout(),
          std::make_shared<LongContextDecoderInner>(
              configuration.layout(),
              [layout = configuration.layout()](int) {
                return std::make_shared<Phi3TransformerBlock>(layout);
              },
              std::make_shared<nn::RMSNorm>(configuration.hiddenSize, configuration.rmsNormEps),
              longContextSwitch(*configuration.makeRope()))),
      configuration(configuration) {}

}  // namespace VantrelLLM
