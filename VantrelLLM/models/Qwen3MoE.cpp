/*
 * Turns a decoded configuration into a decoder whose layers each get either a routed expert block
 * or a dense MLP. One key table drives both decoding and encoding; the configuration then yields a
 * layout, which the limit check and the model constructor both use. The choice of sparse layers is
 * made in one predicate, shared by the check and the block factory, so what is checked is what
 * gets built. At load, weights pass through the base model's clean-up before the per-expert
 * tensors are stacked.
 */
#include "VantrelLLM/models/Qwen3MoE.h"

#include <algorithm>

#include "VantrelCommon/generate/stream/QwenReasoningProtocol.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"
#include "VantrelLLM/SparseMoeBlock.h"

namespace VantrelLLM {

const ConfigurationKeys<Qwen3MoEConfiguration>& Qwen3MoEConfiguration::keys() {
  using C = Qwen3MoEConfiguration;
  // Built once, on the first call, and shared from then on. An entry added here takes effect in
  // decoding and encoding alike.
  static const auto k = ConfigurationKeys<C>()
                            .defaulted("model_type", &C::modelType)
                            .required(llamaKeys::hiddenSize, &C::hiddenSize)
                            .required(llamaKeys::numHiddenLayers, &C::hiddenLayers)
                            .required(llamaKeys::intermediateSize, &C::intermediateSize)
                            .required(llamaKeys::numAttentionHeads, &C::attentionHeads)
                            .required("num_experts", &C::numExperts)
                            .required("num_experts_per_tok", &C::numExpertsPerToken)
                            .required("decoder_sparse_step", &C::decoderSparseStep)
                            .required("mlp_only_layers", &C::mlpOnlyLayers)
                            .required("moe_intermediate_size", &C::moeIntermediateSize)
                            .with(llamaNormAndVocabularyKeys<C>)
                            .required(llamaKeys::numKeyValueHeads, &C::kvHeads)
                            .required(llamaKeys::headDim, &C::headDim)
                            .defaulted(llamaKeys::ropeTheta, &C::ropeTheta)
                            .defaulted(llamaKeys::tieWordEmbeddings, &C::tieWordEmbeddings)
                            .defaulted(llamaKeys::maxPositionEmbeddings, &C::maxPositionEmbeddings)
                            .defaulted("norm_topk_prob", &C::normTopkProb)
                            .optional(llamaKeys::ropeScaling, &C::ropeScaling)
                            .defaulted(llamaKeys::attentionBias, &C::attentionBias)
                            .defaulted("use_sliding_window", &C::useSlidingWindow)
                            .defaulted("sliding_window", &C::slidingWindow);
  return k;
}

Qwen3MoEConfiguration Qwen3MoEConfiguration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void Qwen3MoEConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

void Qwen3MoEConfiguration::validateModelConfiguration() const {
  validateRoPEConfiguration(ropeScaling, std::string(kTypeName) + ".rope_scaling");
}

// With a step of 2 and 3 in the dense list, layers 1, 5, 7 and so on are sparse: layer 1 gives 2 %
// 2 == 0, and layer 3 is taken out by the list. The test for a positive step must stay ahead of
// the remainder, which would otherwise divide by zero.
bool Qwen3MoEConfiguration::isSparseLayer(int layer) const {
  return std::find(mlpOnlyLayers.begin(), mlpOnlyLayers.end(), layer) == mlpOnlyLayers.end() &&
         numExperts > 0 && decoderSparseStep > 0 && (layer + 1) % decoderSparseStep == 0;
}

DecoderLayout Qwen3MoEConfiguration::layout() const {
  auto layout = recordLayout(*this, headDim, rmsNormEps);
  layout.qkNorm = true;
  layout.qkvBias = attentionBias;
  layout.outputBias = attentionBias;
  // Every accepted scaling type rotates as the factory builds it, not only {"type": "linear"}.
  layout.rope = [dims = headDim, base = ropeTheta, scaling = ropeScaling,
                 positions = maxPositionEmbeddings] {
    return initializeRope(dims, base, false, scaling, positions);
  };
  if (useSlidingWindow) slideEveryBlock(layout, slidingWindow, hiddenLayers);
  return layout;
}

// Meant to run before the model is built, because the constructor does not call it. The layout is
// checked first, then the expert settings, and the latter only as far as some layer depends on
// them.
void Qwen3MoEConfiguration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  checkRopeScalingFactor(ropeScaling, context);
  layout().check(context);
  bool anySparse = false;
  for (int layer = 0; layer < hiddenLayers; ++layer) {
    const bool denseByList =
        std::find(mlpOnlyLayers.begin(), mlpOnlyLayers.end(), layer) != mlpOnlyLayers.end();
    // The sparse-layer predicate answers false for a step below 1, so without this test a
    // configuration with experts would quietly get dense MLPs in all layers. Layers in the dense
    // list don't need the step, so a list that names every layer lets any step through.
    if (numExperts > 0 && !denseByList && decoderSparseStep < 1) {
      throw ModelFactoryError::invalidConfiguration(
          context + ": decoder_sparse_step must be at least 1, got " +
          std::to_string(decoderSparseStep));
    }
    anySparse = anySparse || isSparseLayer(layer);
  }
  if (anySparse) {
    checkExpertRouting(numExperts, numExpertsPerToken, moeIntermediateSize, hiddenSize, context);
  }
}

// The name configuration inside the base initializer means the constructor's parameter, since the
// member of that name is built only after the base. The factory holds it by reference, so it must
// not be kept for use after construction; the layout is copied into it.
Qwen3MoEModel::Qwen3MoEModel(const Qwen3MoEConfiguration& configuration)
    : DenseDecoderModel(configuration.layout(),
                        std::make_shared<DecoderModelInner>(
                            configuration.layout(),
                            [layout = configuration.layout(), &configuration](int layer) {
                              std::shared_ptr<DecoderMLP> mlp;
                              if (configuration.isSparseLayer(layer)) {
                                mlp = std::make_shared<SparseMoeBlock>(
                                    layout.hiddenSize, configuration.moeIntermediateSize,
                                    configuration.numExperts, configuration.numExpertsPerToken,
                                    SoftmaxRouting{.softmax = RouterSoftmax::overAll,
                                                   .normalize = configuration.normTopkProb});
                              } else {
                                mlp = std::make_shared<DecoderMLP>(layout.hiddenSize,
                                                                   layout.intermediateSize, false);
                              }
                              return std::make_shared<SparseMoeDecoderBlock>(
                                  layout, std::make_shared<DecoderAttention>(layout),
                                  std::move(mlp), "mlp");
                            })),
      configuration(configuration) {}

// The base model's pass runs first, so stacking sees its result and not the raw checkpoint.
Weights Qwen3MoEModel::sanitize(Weights weights) {
  // Every suffix is stacked, so that per-expert quantized checkpoints load too.
  return stackGatedMlpExperts(DenseDecoderModel::sanitize(std::move(weights)),
                              configuration.hiddenLayers, configuration.numExperts);
}

std::optional<ReasoningConfig> Qwen3MoEModel::reasoningConfig() const {
  return QwenReasoningProtocol::qwen3();
}

}  // namespace VantrelLLM
