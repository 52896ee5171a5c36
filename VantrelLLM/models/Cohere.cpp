/*
 * Builds a decoder whose blocks run attention and MLP side by side on one normed input, and scales
 * the logits at the end. A configuration is decoded through the key table, checked, and turned
 * into a layout that the shared decoder and the attention are built from. The attention keeps the
 * base behaviour unless head norms were created, in which case it reshapes the projections itself
 * and passes the normed heads to attendHeads. The same layer norm class serves the blocks and the
 * final norm, so a checkpoint without biases loads in both places.
 */
#include "VantrelLLM/models/Cohere.h"

#include <mlx/mlx.h>

#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"

namespace VantrelLLM {

const ConfigurationKeys<CohereConfiguration>& CohereConfiguration::keys() {
  using C = CohereConfiguration;
  // The rope_traditional key is left out of this table, so a value in the input has no effect on
  // the field; encode adds the key by itself.
  static const auto k = ConfigurationKeys<C>()
                            .with(llamaSizeKeys<C>)
                            .required("layer_norm_eps", &C::layerNormEps)
                            .required(llamaKeys::vocabSize, &C::vocabularySize)
                            .required(llamaKeys::numKeyValueHeads, &C::kvHeads)
                            .defaulted(llamaKeys::ropeTheta, &C::ropeTheta)
                            .optional(llamaKeys::ropeScaling, &C::ropeScaling)
                            .required("logit_scale", &C::logitScale)
                            .defaulted(llamaKeys::tieWordEmbeddings, &C::tieWordEmbeddings)
                            .defaulted(llamaKeys::maxPositionEmbeddings, &C::maxPositionEmbeddings)
                            .defaulted("use_qk_norm", &C::useQkNorm);
  return k;
}

CohereConfiguration CohereConfiguration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void CohereConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
  e.encode(llamaKeys::ropeTraditional, ropeTraditional);
}

DecoderLayout CohereConfiguration::layout() const {
  const int headDim = headDimensionsOr(std::nullopt, hiddenSize, attentionHeads);
  // The struct has no RMS epsilon, so the layer norm epsilon is passed in its place. The head
  // width comes from hidden size and heads alone, as this configuration has no head_dim.
  auto layout = recordLayout(*this, headDim, layerNormEps);
  layout.rope = [headDim, base = ropeTheta, traditional = ropeTraditional, scaling = ropeScaling,
                 positions = maxPositionEmbeddings] {
    return initializeRope(headDim, base, traditional, scaling, positions);
  };
  return layout;
}

void CohereConfiguration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  // The entries of rope_scaling are validated before the factor check, and both come before the
  // layout is built and tested.
  validateRoPEConfiguration(ropeScaling, context + ".rope_scaling");
  checkRopeScalingFactor(ropeScaling, context);
  layout().check(context);
}

// The scale starts at ones, which leaves the normed heads unchanged until weights are loaded.
CohereHeadNorm::CohereHeadNorm(int heads, int headDim, float eps)
    : weight(mx::ones({heads, headDim})), eps(eps) {
  registerParameter("weight", weight);
}

mx::array CohereHeadNorm::operator()(const mx::array& x) {
  // In float32 whatever the input's type, as the reference norm computes it.
  const auto normed =
      mx::fast::layer_norm(mx::astype(x, mx::float32), std::nullopt, std::nullopt, eps);
  // The weight [N, D] broadcasts against [B, L, N, D], so the heads must still be on the axis
  // before the last one. An input already transposed to [B, N, L, D] would line up positions with
  // heads.
  return mx::astype(mx::astype(weight, mx::float32) * normed, x.dtype());
}

CohereAttention::CohereAttention(const DecoderLayout& layout, float layerNormEps, bool useQkNorm)
    : DecoderAttention(layout) {
  // Both norms are created together or not at all, so a null queryNorm is enough for the call
  // operator to tell that neither exists.
  if (useQkNorm) {
    queryNorm = std::make_shared<CohereHeadNorm>(heads, headDim, layerNormEps);
    keyNorm = std::make_shared<CohereHeadNorm>(kvHeads, headDim, layerNormEps);
    registerModule("q_norm", queryNorm);
    registerModule("k_norm", keyNorm);
  }
}

mx::array CohereAttention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                      KVCache* cache) {
  if (!queryNorm) return DecoderAttention::operator()(x, mask, cache);
  const int B = x.shape(0);
  const int L = x.shape(1);
  // The heads go in as [B, L, heads, D], not transposed, because the head norms need that order.
  // Values are passed without a norm.
  return attendHeads((*queryNorm)(mx::reshape((*wq)(x), {B, L, heads, -1})),
                     (*keyNorm)(mx::reshape((*wk)(x), {B, L, kvHeads, -1})),
                     mx::reshape((*wv)(x), {B, L, kvHeads, -1}), mask, cache);
}

void CohereLayerNorm::updateMissing(const std::string& parameter, nn::Verify verify,
                                    const nn::KeyPath& path, const nn::KeyPath& modulePath) {
  // A missing bias is accepted whatever the verify mode, and clearing it makes the norm run
  // without one. Other parameters, such as the weight, keep the base class's handling.
  if (parameter == "bias") {
    bias.reset();
    return;
  }
  nn::LayerNorm::updateMissing(parameter, verify, path, modulePath);
}

// The base block is default-constructed and its attention and MLP are set here, so that no second
// layer norm is registered.
CohereTransformerBlock::CohereTransformerBlock(const CohereConfiguration& configuration)
    : layerNorm(
          std::make_shared<CohereLayerNorm>(configuration.hiddenSize, configuration.layerNormEps)) {
  attention = std::make_shared<CohereAttention>(configuration.layout(), configuration.layerNormEps,
                                                configuration.useQkNorm);
  mlp =
      std::make_shared<DecoderMLP>(configuration.hiddenSize, configuration.intermediateSize, false);
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", layerNorm);
}

mx::array CohereTransformerBlock::operator()(const mx::array& h, const AttentionMaskMode& mask,
                                             KVCache* cache) {
  const auto n = (*layerNorm)(h);
  // The two branch outputs are added first and the residual last. Regrouping the sum can change
  // the rounding of the result.
  return ((*attention)(n, mask, cache) + (*mlp)(n)) + h;
}

CohereModel::CohereModel(const CohereConfiguration& configuration)
    : DenseDecoderModel(configuration.layout(),
                        std::make_shared<DecoderModelInner>(
                            configuration.layout(),
                            [&configuration](int) {
                              return std::make_shared<CohereTransformerBlock>(configuration);
                            },
                            std::make_shared<CohereLayerNorm>(configuration.hiddenSize,
                                                              configuration.layerNormEps))),
      configuration(configuration) {}

// Scales the finished logits, whether they come from the embedding table or a separate head. With
// a logit_scale of 0.0625, a logit of 16 becomes 1.
mx::array CohereModel::operator()(const mx::array& tokens,
                                  const std::optional<KVCacheList>& cache) {
  return DenseDecoderModel::operator()(tokens, cache) * configuration.logitScale;
}

}  // namespace VantrelLLM
