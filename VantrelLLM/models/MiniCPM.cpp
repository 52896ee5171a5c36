/*
 * Builds a Llama-shaped decoder from a JSON record and runs it with three extra scale factors. One
 * key table serves both decoding and encoding; the decoded record yields the layout from which the
 * base classes size the blocks, and checkConstructionLimits throws on values the model cannot be
 * built with. In a forward pass the outer model calls the inner one, which scales the embeddings,
 * runs the blocks and normalises; the outer model then divides the states and applies the head.
 */
#include "VantrelLLM/models/MiniCPM.h"

#include <mlx/mlx.h>

#include <cmath>

#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/BlockStack.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"

namespace VantrelLLM {

const ConfigurationKeys<MiniCPMConfiguration>& MiniCPMConfiguration::keys() {
  using C = MiniCPMConfiguration;
  // The two fallbacks read attentionHeads and hiddenSize from the record being filled, so both
  // must already be decoded; keep the shared size keys ahead of them.
  static const auto k =
      ConfigurationKeys<C>()
          .defaulted("model_type", &C::modelType)
          .with(llamaSizeKeys<C>)
          .with(llamaNormAndVocabularyKeys<C>)
          .defaulted(llamaKeys::numKeyValueHeads, &C::kvHeads,
                     [](const C& c) { return c.attentionHeads; })
          .defaulted(llamaKeys::ropeTheta, &C::ropeTheta)
          .optional(llamaKeys::ropeScaling, &C::ropeScaling)
          .required(llamaKeys::maxPositionEmbeddings, &C::maxPositionEmbeddings)
          .defaulted("dim_model_base", &C::dimModelBase, [](const C& c) { return c.hiddenSize; })
          .defaulted("scale_depth", &C::scaleDepth)
          .defaulted("scale_emb", &C::scaleEmb)
          .defaulted(llamaKeys::tieWordEmbeddings, &C::tieWordEmbeddings);
  return k;
}

MiniCPMConfiguration MiniCPMConfiguration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void MiniCPMConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

// With scale_depth 1.4 and 40 layers this gives 1.4 / 6.325, about 0.221, so each branch of a
// deeper stack adds less.
float MiniCPMConfiguration::residualScale() const {
  return scaleDepth / std::sqrt(static_cast<float>(hiddenLayers));
}

// Both casts come before the division, so 2304 / 1000 keeps its fraction (2.304). When
// dim_model_base is absent the ratio is 1.
float MiniCPMConfiguration::outputDivisor() const {
  return static_cast<float>(hiddenSize) / static_cast<float>(dimModelBase);
}

DecoderLayout MiniCPMConfiguration::layout() const {
  const int headDim = headDimensionsOr(std::nullopt, hiddenSize, attentionHeads);
  DecoderLayout layout = recordLayout(*this, headDim, rmsNormEps);
  // The lambda holds copies, not the record, so it stays usable after the configuration is gone.
  layout.rope = [headDim, base = ropeTheta, scaling = ropeScaling,
                 positions = maxPositionEmbeddings] {
    return initializeRope(headDim, base, false, scaling, positions);
  };
  return layout;
}

void MiniCPMConfiguration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  checkRopeScalingFactor(ropeScaling, context);
  layout().check(context);
  // dimModelBase is the denominator of outputDivisor, so zero has to be refused here.
  if (dimModelBase < 1) {
    throw ModelFactoryError::invalidConfiguration(
        context + ": dim_model_base must be at least 1, got " + std::to_string(dimModelBase));
  }
}

MiniCPMDecoderLayer::MiniCPMDecoderLayer(const MiniCPMConfiguration& args)
    : DecoderBlock(args.layout(), std::make_shared<DecoderAttention>(args.layout()),
                   std::make_shared<DecoderMLP>(args.hiddenSize, args.intermediateSize, false)),
      residualScale(args.residualScale()) {}

mx::array MiniCPMDecoderLayer::operator()(const mx::array& h, const AttentionMaskMode& mask,
                                          KVCache* cache) {
  // Taking h's type keeps half-precision activations from being promoted to float32 by the
  // product.
  const mx::array scale(residualScale, h.dtype());
  auto x = h + (*attention)((*inputLayerNorm)(h), mask, cache) * scale;
  return x + (*mlp)((*postAttentionLayerNorm)(x)) * scale;
}

MiniCPMModelInner::MiniCPMModelInner(const MiniCPMConfiguration& args)
    : DecoderModelInner(args.layout(),
                        [&args](int) { return std::make_shared<MiniCPMDecoderLayer>(args); }),
      scaleEmb(args.scaleEmb) {}

mx::array MiniCPMModelInner::operator()(const mx::array& tokens,
                                        const std::optional<KVCacheList>& cache) {
  auto h = (*embedTokens)(tokens);
  if (scaleEmb != 1.0f) h = h * mx::array(scaleEmb, h.dtype());
  return (*norm)(runBlocks(h, layers, cache));
}

MiniCPMModel::MiniCPMModel(const MiniCPMConfiguration& configuration)
    : DenseDecoderModel(configuration.layout(), std::make_shared<MiniCPMModelInner>(configuration)),
      configuration(configuration) {}

mx::array MiniCPMModel::operator()(const mx::array& tokens,
                                   const std::optional<KVCacheList>& cache) {
  auto h = (*model)(tokens, cache);
  const float divisor = configuration.outputDivisor();
  if (divisor != 0) h = h / mx::array(divisor, h.dtype());
  // Without a separate head the embedding matrix projects the states onto the vocabulary.
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

}  // namespace VantrelLLM
