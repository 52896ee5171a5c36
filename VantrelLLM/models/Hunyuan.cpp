/*
 * Builds a dense decoder from a JSON configuration, swapping in its own attention through a custom
 * block. The configuration yields a DecoderLayout, which carries sizes, bias flags and a factory
 * for the rotary embedding. The base attention takes its projections and rotary embedding from
 * that layout, and the subclass adds two optional norms and its own order of steps.
 */
#include "VantrelLLM/models/Hunyuan.h"

#include <mlx/mlx.h>

#include "VantrelCommon/model/AttentionWithCacheUpdate.h"
#include "VantrelCommon/model/RoPEScaled.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"

namespace VantrelLLM {

const ConfigurationKeys<HunyuanConfiguration>& HunyuanConfiguration::keys() {
  using C = HunyuanConfiguration;
  static const auto k =
      ConfigurationKeys<C>()
          .with(llamaSizeKeys<C>)
          .required(llamaKeys::numKeyValueHeads, &C::kvHeads)
          .with(llamaNormAndVocabularyKeys<C>)
          .defaulted(llamaKeys::headDim, &C::headDim,
                     [](const C& c) {
                       return headDimensionsOr(std::nullopt, c.hiddenSize, c.attentionHeads);
                     })
          .defaulted(llamaKeys::ropeTheta, &C::ropeTheta)
          .defaulted(llamaKeys::attentionBias, &C::attentionBias)
          .defaulted("use_qk_norm", &C::useQkNorm)
          .optional(llamaKeys::ropeScaling, &C::ropeScaling)
          .defaulted(llamaKeys::tieWordEmbeddings, &C::tieWordEmbeddings)
          .defaulted(llamaKeys::maxPositionEmbeddings, &C::maxPositionEmbeddings);
  return k;
}

HunyuanConfiguration HunyuanConfiguration::decode(const json::Decoder& decoder) {
  const auto c = decoder.container();
  auto r = keys().decode(c);
  // By now the table has filled headDim, if only with the quotient, so the container must be asked
  // whether the key was there. With hidden size 1024, 16 heads and only "attention_head_dim" 128,
  // headDim is first 64 and then 128.
  if (!c.optional<int>(llamaKeys::headDim)) {
    if (auto alternative = c.optional<int>("attention_head_dim")) r.headDim = *alternative;
  }
  return r;
}

void HunyuanConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

// One is the neutral value: raised to any power it leaves the rotary base unchanged.
float HunyuanConfiguration::alpha() const {
  if (!ropeScaling) return 1;
  auto entry = ropeScaling->find("alpha");
  if (entry == ropeScaling->end()) return 1;
  return entry->second.asFloat().value_or(1.0f);
}

DecoderLayout HunyuanConfiguration::layout() const {
  DecoderLayout layout = recordLayout(*this, headDim, rmsNormEps);
  layout.qkvBias = attentionBias;
  layout.outputBias = attentionBias;
  // alpha() is evaluated while the layout is built, so later changes to ropeScaling do not reach a
  // factory already made.
  layout.rope = [dims = headDim, base = ropeTheta,
                 alpha = alpha()]() -> std::shared_ptr<nn::RoPELayer> {
    return std::make_shared<DynamicNTKAlphaRoPE>(dims, base, alpha, false);
  };
  return layout;
}

void HunyuanConfiguration::checkConstructionLimits() const {
  layout().check(std::string(kTypeName));
}

HunyuanAttention::HunyuanAttention(const HunyuanConfiguration& args)
    : DecoderAttention(args.layout()) {
  // Without the flag both pointers stay null and no norm names are registered; the call tests the
  // pointers, not the flag.
  if (args.useQkNorm) {
    queryNorm = std::make_shared<nn::RMSNorm>(headDim, args.rmsNormEps);
    keyNorm = std::make_shared<nn::RMSNorm>(headDim, args.rmsNormEps);
    registerModule("query_layernorm", queryNorm);
    registerModule("key_layernorm", keyNorm);
  }
}

mx::array HunyuanAttention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                       KVCache* cache) {
  const int B = x.shape(0);
  const int L = x.shape(1);
  auto q = mx::transpose(mx::reshape((*wq)(x), {B, L, heads, -1}), {0, 2, 1, 3});
  auto k = mx::transpose(mx::reshape((*wk)(x), {B, L, kvHeads, -1}), {0, 2, 1, 3});
  auto v = mx::transpose(mx::reshape((*wv)(x), {B, L, kvHeads, -1}), {0, 2, 1, 3});
  // Both rotations come before the cache update, because the new tokens' positions are taken from
  // the cache as it stood before they were added.
  q = applyRotaryPosition(*rope, q, cache);
  k = applyRotaryPosition(*rope, k, cache);
  if (queryNorm && keyNorm) {
    // The norms scale each channel by a learned weight, which does not commute with the rotation,
    // so swapping the two steps would change the result. Keys enter the cache already rotated and
    // normalized.
    q = (*queryNorm)(q);
    k = (*keyNorm)(k);
  }
  auto o = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  return (*wo)(mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {B, L, -1}));
}

HunyuanTransformerBlock::HunyuanTransformerBlock(const HunyuanConfiguration& args)
    : DecoderBlock(args.layout(), std::make_shared<HunyuanAttention>(args),
                   std::make_shared<DecoderMLP>(args.hiddenSize, args.intermediateSize, false)) {}

HunyuanModel::HunyuanModel(const HunyuanConfiguration& configuration)
    : DenseDecoderModel(configuration.layout(),
                        std::make_shared<DecoderModelInner>(
                            configuration.layout(),
                            [&configuration](int) {
                              // The layer index is ignored, as all blocks are alike. The
                              // configuration is captured by reference and must be alive whenever
                              // this builder runs.
                              return std::make_shared<HunyuanTransformerBlock>(configuration);
                            })),
      configuration(configuration) {}

}  // namespace VantrelLLM
