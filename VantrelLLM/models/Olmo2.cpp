/*
 * Builds a decoder whose blocks normalise what each sublayer returns, not what it reads: attention
 * and MLP take the raw residual stream, and an RMS norm scales their output before it is added
 * back. The configuration is reduced to a DecoderLayout, from which the model, its blocks and
 * their attention take their sizes and bias switches. Attention also normalises queries and keys
 * before they are split into heads.
 */
#include "VantrelLLM/models/Olmo2.h"

#include <mlx/mlx.h>

#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"

namespace VantrelLLM {

const ConfigurationKeys<Olmo2Configuration>& Olmo2Configuration::keys() {
  using C = Olmo2Configuration;
  // Built once, on the first call, so the returned reference stays valid for later callers.
  static const auto k = withLlamaKeys(ConfigurationKeys<C>());
  return k;
}

Olmo2Configuration Olmo2Configuration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void Olmo2Configuration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

DecoderLayout Olmo2Configuration::layout() const {
  const int headDim = headDimensionsOr(headDimensions, hiddenSize, attentionHeads);
  auto layout = recordLayout(*this, headDim, rmsNormEps);
  layout.qkvBias = layout.outputBias = attentionBias;
  layout.mlpBias = mlpBias;
  // Captures copies, not this configuration, so the layout may outlive it; the rotary module is
  // made only when the function is called.
  layout.rope = [headDim, base = ropeTheta, traditional = ropeTraditional, scaling = ropeScaling,
                 positions = maxPositionEmbeddings] {
    return initializeRope(headDim, base, traditional, scaling, positions);
  };
  return layout;
}

void Olmo2Configuration::checkConstructionLimits() const {
  checkRopeScalingFactor(ropeScaling, std::string(kTypeName));
  layout().check(std::string(kTypeName));
}

Olmo2Attention::Olmo2Attention(const DecoderLayout& layout) : DecoderAttention(layout) {
  // One norm spans all heads together: 32 heads of 128 give a width of 4096, and 8 key heads give
  // 1024.
  qNorm = std::make_shared<nn::RMSNorm>(heads * headDim, layout.rmsNormEps);
  kNorm = std::make_shared<nn::RMSNorm>(kvHeads * headDim, layout.rmsNormEps);
  registerModule("q_norm", qNorm);
  registerModule("k_norm", kNorm);
}

mx::array Olmo2Attention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                     KVCache* cache) {
  const int B = x.shape(0);
  const int L = x.shape(1);
  // Norm first, reshape second: after the split the last axis would be headDim and no longer match
  // the norm's weights. Values are not normalised.
  return attendHeads(mx::reshape((*qNorm)((*wq)(x)), {B, L, heads, -1}),
                     mx::reshape((*kNorm)((*wk)(x)), {B, L, kvHeads, -1}),
                     mx::reshape((*wv)(x), {B, L, kvHeads, -1}), mask, cache);
}

Olmo2TransformerBlock::Olmo2TransformerBlock(const DecoderLayout& layout)
    : Olmo2TransformerBlock(layout, std::make_shared<Olmo2Attention>(layout)) {}

// Takes the attention from outside, so a block can run a different one with the same norms and
// MLP.
Olmo2TransformerBlock::Olmo2TransformerBlock(const DecoderLayout& layout,
                                             std::shared_ptr<DecoderAttention> selfAttention)
    : postFeedforwardLayerNorm(
          std::make_shared<nn::RMSNorm>(layout.hiddenSize, layout.rmsNormEps)) {
  attention = std::move(selfAttention);
  mlp = std::make_shared<DecoderMLP>(layout.hiddenSize, layout.intermediateSize, layout.mlpBias);
  postAttentionLayerNorm = std::make_shared<nn::RMSNorm>(layout.hiddenSize, layout.rmsNormEps);
  // Registers the member, since the parameter was emptied by the move above.
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
  registerModule("post_feedforward_layernorm", postFeedforwardLayerNorm);
}

mx::array Olmo2TransformerBlock::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                            KVCache* cache) {
  const auto r = x + (*postAttentionLayerNorm)((*attention)(x, mask, cache));
  // The MLP reads r, which already includes the attention's contribution.
  return r + (*postFeedforwardLayerNorm)((*mlp)(r));
}

Olmo2Model::Olmo2Model(const Olmo2Configuration& configuration)
    : DenseDecoderModel(configuration.layout(),
                        std::make_shared<DecoderModelInner>(
                            configuration.layout(),
                            [layout = configuration.layout()](int) {
                              // A new block per call, with the layer index ignored: all layers
                              // have the same shape but separate weights.
                              return std::make_shared<Olmo2TransformerBlock>(layout);
                            })),
      configuration(configuration) {}

}  // namespace VantrelLLM
