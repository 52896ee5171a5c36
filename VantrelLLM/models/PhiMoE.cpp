#include "VantrelLLM/models/PhiMoE.h"

#include "VantrelCommon/model/RoPEScaled.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"

namespace VantrelLLM {

const ConfigurationKeys<PhiMoEConfiguration>& PhiMoEConfiguration::keys() {
  using C = PhiMoEConfiguration;
  static const auto k =
      ConfigurationKeys<C>()
          .required("model_type", &C::modelType)
          .required(llamaKeys::vocabSize, &C::vocabularySize)
          .required(llamaKeys::hiddenSize, &C::hiddenSize)
          .required(llamaKeys::intermediateSize, &C::intermediateSize)
          .required(llamaKeys::numHiddenLayers, &C::hiddenLayers)
          .required(llamaKeys::numAttentionHeads, &C::attentionHeads)
          .required(llamaKeys::numKeyValueHeads, &C::kvHeads)
          .required(llamaKeys::maxPositionEmbeddings, &C::maxPositionEmbeddings)
          .required("original_max_position_embeddings", &C::originalMaxPositionEmbeddings)
          .required(llamaKeys::rmsNormEps, &C::rmsNormEps)
          .optional(llamaKeys::ropeScaling, &C::ropeScaling)
          .required("num_local_experts", &C::numLocalExperts)
          .required("num_experts_per_tok", &C::numExpertsPerToken)
          .required(llamaKeys::ropeTheta, &C::ropeTheta)
          .optional("sliding_window", &C::slidingWindow);
  return k;
}

PhiMoEConfiguration PhiMoEConfiguration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void PhiMoEConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

int PhiMoEConfiguration::headDim() const {
  return headDimensionsOr(std::nullopt, hiddenSize, attentionHeads);
}

std::shared_ptr<nn::RoPELayer> PhiMoEConfiguration::makeRope() const {
  const std::vector<float> unit = {1.0f};
  return std::make_shared<SuScaledRoPE>(
      headDim(), ropeTheta, maxPositionEmbeddings, originalMaxPositionEmbeddings,
      ropeScaling ? ropeScaling->shortFactor.value_or(unit) : unit,
      ropeScaling ? ropeScaling->longFactor.value_or(unit) : unit,
      ropeScaling ? ropeScaling->shortMScale : std::nullopt,
      ropeScaling ? ropeScaling->longMScale : std::nullopt);
}

DecoderLayout PhiMoEConfiguration::layout() const {
  auto layout = recordLayout(*this, headDim(), rmsNormEps);
  layout.qkvBias = true;
  layout.outputBias = true;
  layout.headBias = true;
  layout.rope = [configuration = *this] { return configuration.makeRope(); };
  slideEveryBlock(layout, slidingWindow, hiddenLayers);
  return layout;
}

void PhiMoEConfiguration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  layout().check(context);
  checkExpertRouting(numLocalExperts, numExpertsPerToken, intermediateSize, hiddenSize, context);
}

PhiMoEDecoderLayer::PhiMoEDecoderLayer(const PhiMoEConfiguration& configuration)
    : SparseMoeDecoderBlock(
          std::make_shared<DecoderAttention>(configuration.layout()),
          std::make_shared<SparseMoeBlock>(
              configuration.hiddenSize, configuration.intermediateSize,
              configuration.numLocalExperts, configuration.numExpertsPerToken,
              SoftmaxRouting{.softmax = RouterSoftmax::overChosen, .fusedRoute = false}),
          "block_sparse_moe"),
      inputNorm(
          std::make_shared<nn::LayerNorm>(configuration.hiddenSize, configuration.rmsNormEps)),
      postAttentionNorm(
          std::make_shared<nn::LayerNorm>(configuration.hiddenSize, configuration.rmsNormEps)) {
  registerModule("input_layernorm", inputNorm);
  registerModule("post_attention_layernorm", postAttentionNorm);
}

mx::array PhiMoEDecoderLayer::operator()(const mx::array& h, const AttentionMaskMode& mask,
                                         KVCache* cache) {
  const auto x = h + (*attention)((*inputNorm)(h), mask, cache);
  return x + (*mlp)((*postAttentionNorm)(x));
}

PhiMoEModel::PhiMoEModel(const PhiMoEConfiguration& configuration)
    : DenseDecoderModel(
          configuration.layout(),
          std::make_shared<DecoderModelInner>(
              configuration.layout(),
              [&configuration](int) { return std::make_shared<PhiMoEDecoderLayer>(configuration); },
              std::make_shared<nn::LayerNorm>(configuration.hiddenSize, configuration.rmsNormEps))),
      configuration(configuration) {}

Weights PhiMoEModel::sanitize(Weights weights) {
  return stackW123Experts(DenseDecoderModel::sanitize(std::move(weights)),
                          configuration.hiddenLayers, configuration.numLocalExperts);
}

}  // namespace VantrelLLM
