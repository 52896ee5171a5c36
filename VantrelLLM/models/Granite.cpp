/*
 * Turns a JSON configuration into a dense decoder by filling in a shared DecoderLayout and
 * overriding the few points where scaling differs. One key table drives both decode and encode,
 * and layout() carries the decoded sizes to the base classes, which build the network. Tokens then
 * pass through the scaled embed, the blocks with their damped residual branches, and the head,
 * whose logits are divided last. checkConstructionLimits tests the same layout without building a
 * model.
 */
#include "VantrelLLM/models/Granite.h"

#include <mlx/mlx.h>

#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"

namespace VantrelLLM {

const ConfigurationKeys<GraniteConfiguration>& GraniteConfiguration::keys() {
  using C = GraniteConfiguration;
  // Built on the first call and shared afterwards; callers hold a reference to this one static
  // table.
  static const auto k = ConfigurationKeys<C>()
                            .with(llamaSizeKeys<C>)
                            .with(llamaNormAndVocabularyKeys<C>)
                            .required("logits_scaling", &C::logitsScaling)
                            .required("attention_multiplier", &C::attentionMultiplier)
                            .required("embedding_multiplier", &C::embeddingMultiplier)
                            .required("residual_multiplier", &C::residualMultiplier)
                            .required(llamaKeys::maxPositionEmbeddings, &C::maxPositionEmbeddings)
                            .required(llamaKeys::numKeyValueHeads, &C::kvHeads)
                            .required(llamaKeys::attentionBias, &C::attentionBias)
                            .required(llamaKeys::mlpBias, &C::mlpBias)
                            .defaulted(llamaKeys::ropeTheta, &C::ropeTheta)
                            .optional(llamaKeys::ropeScaling, &C::ropeScaling)
                            .required(llamaKeys::tieWordEmbeddings, &C::tieWordEmbeddings);
  return k;
}

GraniteConfiguration GraniteConfiguration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void GraniteConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

DecoderLayout GraniteConfiguration::layout() const {
  const int headDim = headDimensionsOr(std::nullopt, hiddenSize, attentionHeads);
  auto layout = recordLayout(*this, headDim, rmsNormEps);
  layout.qkvBias = attentionBias;
  layout.outputBias = attentionBias;
  layout.mlpBias = mlpBias;
  // Each value is captured by copy, so the factory stays usable after the configuration that
  // produced the layout is gone.
  layout.rope = [headDim, base = ropeTheta, traditional = ropeTraditional, scaling = ropeScaling,
                 positions = maxPositionEmbeddings] {
    return initializeRope(headDim, base, traditional, scaling, positions);
  };
  return layout;
}

void GraniteConfiguration::checkConstructionLimits() const {
  checkRopeScalingFactor(ropeScaling, std::string(kTypeName));
  layout().check(std::string(kTypeName));
}

GraniteTransformerBlock::GraniteTransformerBlock(const DecoderLayout& layout,
                                                 float attentionMultiplier,
                                                 float residualMultiplier)
    : DecoderBlock(layout), residualMultiplier(residualMultiplier) {
  // The base constructor has already created the attention, so its scale is replaced here rather
  // than passed in.
  attention->scale = attentionMultiplier;
}

mx::array GraniteTransformerBlock::operator()(const mx::array& h, const AttentionMaskMode& mask,
                                              KVCache* cache) {
  // Only the branch is multiplied, never h itself: with a multiplier of 0.5, h = 1 and an
  // attention output of 2 give r = 2.
  const auto r = h + (*attention)((*inputLayerNorm)(h), mask, cache) * residualMultiplier;
  return r + (*mlp)((*postAttentionLayerNorm)(r)) * residualMultiplier;
}

// The block factory copies one layout for use by the blocks but refers to the configuration, so it
// must not be called once that argument is gone. embeddingMultiplier is set after the base is
// built, so embed must not run during base construction.
GraniteModelInner::GraniteModelInner(const GraniteConfiguration& configuration)
    : DecoderModelInner(configuration.layout(),
                        [&configuration, layout = configuration.layout()](int) {
                          return std::make_shared<GraniteTransformerBlock>(
                              layout, configuration.attentionMultiplier,
                              configuration.residualMultiplier);
                        }),
      embeddingMultiplier(configuration.embeddingMultiplier) {}

mx::array GraniteModelInner::embed(const mx::array& tokens) {
  return DecoderModelInner::embed(tokens) * embeddingMultiplier;
}

GraniteModel::GraniteModel(const GraniteConfiguration& configuration)
    : DenseDecoderModel(configuration.layout(), std::make_shared<GraniteModelInner>(configuration)),
      logitsScaling(configuration.logitsScaling),
      configuration(configuration) {}

mx::array GraniteModel::operator()(const mx::array& tokens,
                                   const std::optional<KVCacheList>& cache) {
  // The qualified call runs the base forward pass; an unqualified one would dispatch back to this
  // override and recurse.
  return DenseDecoderModel::operator()(tokens, cache) / logitsScaling;
}

}  // namespace VantrelLLM
