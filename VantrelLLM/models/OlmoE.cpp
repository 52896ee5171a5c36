/*
 * Builds a decoder that pairs Olmo2's attention with a routed expert block in each layer. The key
 * table fills the configuration, layout() turns it into the shape shared by all layers, and the
 * constructor builds fresh attention and expert modules per layer from that one shape. sanitize
 * then brings checkpoint weights into the stacked form the expert block expects.
 * checkConstructionLimits belongs before construction, as the constructor itself validates
 * nothing.
 */
#include "VantrelLLM/models/OlmoE.h"

#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"
#include "VantrelLLM/SparseMoeBlock.h"
#include "VantrelLLM/models/Olmo2.h"

namespace VantrelLLM {

// The table is built once, on the first call, and serves both decode and encode, so a key added
// here is read and written under the same name.
const ConfigurationKeys<OlmoEConfiguration>& OlmoEConfiguration::keys() {
  using C = OlmoEConfiguration;
  // Llama's keys as Llama reads them, then the experts'.
  static const auto k = withLlamaKeys(ConfigurationKeys<C>())
                            .required("num_experts", &C::numExperts)
                            .required("num_experts_per_tok", &C::numExpertsPerToken)
                            .defaulted("norm_topk_prob", &C::normTopkProb)
                            .optional("clip_qkv", &C::clipQKV);
  return k;
}

OlmoEConfiguration OlmoEConfiguration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void OlmoEConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

// An explicit head_dim wins over the quotient; without it, a hidden size of 2048 with 16 heads
// gives 128.
int OlmoEConfiguration::headDim() const {
  return headDimensionsOr(headDimensions, hiddenSize, attentionHeads);
}

DecoderLayout OlmoEConfiguration::layout() const {
  auto layout = recordLayout(*this, headDim(), rmsNormEps);
  layout.qkvBias = attentionBias;
  layout.outputBias = attentionBias;
  // The values are captured by copy, so the factory does not depend on the lifetime of this
  // configuration.
  layout.rope = [dims = headDim(), base = ropeTheta, traditional = ropeTraditional,
                 scaling = ropeScaling, positions = maxPositionEmbeddings] {
    return initializeRope(dims, base, traditional, scaling, positions);
  };
  return layout;
}

void OlmoEConfiguration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  checkRopeScalingFactor(ropeScaling, context);
  layout().check(context);
  checkExpertRouting(numExperts, numExpertsPerToken, intermediateSize, hiddenSize, context);
  // This tests presence, not value, so a clip_qkv of 0 is refused as well. Loading such a model
  // anyway would give outputs that differ from the trained ones without any error.
  if (clipQKV) {
    throw ModelFactoryError::invalidConfiguration(
        context + ": clip_qkv is not supported; the projections are not clamped");
  }
}

OlmoEModel::OlmoEModel(const OlmoEConfiguration& configuration)
    : DenseDecoderModel(configuration.layout(),
                        std::make_shared<DecoderModelInner>(
                            configuration.layout(),
                            [layout = configuration.layout(), &configuration](int) {
                              // The router picks experts on probabilities taken over all of them.
                              // For probabilities 0.5, 0.3 and 0.2 with two experts kept, the
                              // weights stay 0.5 and 0.3, or become 0.625 and 0.375 when
                              // normTopkProb is set.
                              return std::make_shared<SparseMoeDecoderBlock>(
                                  layout, std::make_shared<Olmo2Attention>(layout),
                                  std::make_shared<SparseMoeBlock>(
                                      layout.hiddenSize, configuration.intermediateSize,
                                      configuration.numExperts, configuration.numExpertsPerToken,
                                      SoftmaxRouting{.softmax = RouterSoftmax::overAll,
                                                     .normalize = configuration.normTopkProb,
                                                     .selectOnProbabilities = true},
                                      configuration.mlpBias),
                                  "mlp");
                            })),
      configuration(configuration) {}

Weights OlmoEModel::sanitize(Weights weights) {
  // The base class cleans the weights first and the stacking works on its result. The layer and
  // expert counts come from the configuration, so they have to describe the checkpoint being
  // loaded.
  return stackGatedMlpExperts(DenseDecoderModel::sanitize(std::move(weights)),
                              configuration.hiddenLayers, configuration.numExperts);
}

}  // namespace VantrelLLM
