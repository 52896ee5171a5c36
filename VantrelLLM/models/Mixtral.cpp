/*
 * Turns the JSON settings of a routed-expert decoder into a DecoderLayout and builds the model
 * from it. One key table, keys(), drives both decode and encode, so a field is read and written
 * under the same name. layout() condenses the record into what the shared decoder classes need,
 * and the constructor hands it to them with a factory that puts an expert block in each layer.
 * checkConstructionLimits() throws on settings the construction cannot honour, so it belongs
 * before the constructor, which does not call it. sanitize() reshapes checkpoint tensors to the
 * names and shapes these modules load.
 */
#include "VantrelLLM/models/Mixtral.h"

#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"
#include "VantrelLLM/SparseMoeBlock.h"

namespace VantrelLLM {

const ConfigurationKeys<MixtralConfiguration>& MixtralConfiguration::keys() {
  using C = MixtralConfiguration;
  // Built on the first call and shared from then on. A configuration without the key/value head
  // count takes attentionHeads through the lambda, so 32 heads with no such key give kvHeads 32.
  static const auto k = ConfigurationKeys<C>()
                            .defaulted("model_type", &C::modelType)
                            .defaulted(llamaKeys::vocabSize, &C::vocabularySize)
                            .required(llamaKeys::hiddenSize, &C::hiddenSize)
                            .required(llamaKeys::intermediateSize, &C::intermediateSize)
                            .required(llamaKeys::numHiddenLayers, &C::hiddenLayers)
                            .required(llamaKeys::numAttentionHeads, &C::attentionHeads)
                            .defaulted(llamaKeys::numKeyValueHeads, &C::kvHeads,
                                       [](const C& c) { return c.attentionHeads; })
                            .defaulted("num_local_experts", &C::numLocalExperts)
                            .defaulted("num_experts_per_tok", &C::numExpertsPerToken)
                            .defaulted(llamaKeys::rmsNormEps, &C::rmsNormEps)
                            .defaulted(llamaKeys::ropeTheta, &C::ropeTheta)
                            .defaulted(llamaKeys::ropeTraditional, &C::ropeTraditional)
                            .defaulted(llamaKeys::tieWordEmbeddings, &C::tieWordEmbeddings)
                            .optional(llamaKeys::headDim, &C::headDimensions)
                            .optional("sliding_window", &C::slidingWindow)
                            .optional(llamaKeys::ropeScaling, &C::ropeScaling);
  return k;
}

MixtralConfiguration MixtralConfiguration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void MixtralConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

int MixtralConfiguration::headDim() const {
  // Without an explicit head size, hiddenSize 4096 over 32 heads gives 128.
  return headDimensionsOr(headDimensions, hiddenSize, attentionHeads);
}

DecoderLayout MixtralConfiguration::layout() const {
  auto layout = recordLayout(*this, headDim(), rmsNormEps);
  // The factory copies the three values, so it stays usable after this configuration is gone. It
  // does not carry ropeScaling, which is why checkConstructionLimits() has to refuse other
  // rotation types.
  layout.rope = [dims = headDim(), traditional = ropeTraditional, base = ropeTheta] {
    return std::make_shared<nn::RoPE>(dims, traditional, base, 1.0f);
  };
  slideEveryBlock(layout, slidingWindow, hiddenLayers);
  return layout;
}

void MixtralConfiguration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  layout().check(context);
  checkExpertRouting(numLocalExperts, numExpertsPerToken, intermediateSize, hiddenSize, context);
  // A missing rope_scaling or one without a type counts as "default" and passes. Accepting another
  // type would load the model but rotate positions differently from its training.
  if (ropeScalingType(ropeScaling).value_or("default") != "default") {
    throw ModelFactoryError::invalidConfiguration(
        context + ": rope_scaling is not supported; the rotation is the plain one");
  }
}

MixtralModel::MixtralModel(const MixtralConfiguration& configuration)
    : DenseDecoderModel(
          configuration.layout(),
          std::make_shared<DecoderModelInner>(
              configuration.layout(),
              [layout = configuration.layout(), &configuration](int) {
                // The layer index is ignored because the blocks are all built alike. The layout is
                // copied into the factory but the configuration is held by reference, so the
                // factory must run while the caller's configuration is alive. That name means the
                // constructor's parameter here: the member is initialized after the base class.
                return std::make_shared<SparseMoeDecoderBlock>(
                    layout, std::make_shared<DecoderAttention>(layout),
                    std::make_shared<SparseMoeBlock>(
                        layout.hiddenSize, configuration.intermediateSize,
                        configuration.numLocalExperts, configuration.numExpertsPerToken,
                        SoftmaxRouting{.softmax = RouterSoftmax::overChosen}),
                    "block_sparse_moe");
              })),
      configuration(configuration) {}

Weights MixtralModel::sanitize(Weights weights) {
  // The base clean-up runs first and the stacking works on its result. With 32 layers and 8
  // experts, 256 separate w1 weights become 32 stacked ones.
  return stackW123Experts(DenseDecoderModel::sanitize(std::move(weights)),
                          configuration.hiddenLayers, configuration.numLocalExperts);
}

}  // namespace VantrelLLM
