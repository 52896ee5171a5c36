/*
 * Maps the configuration to a decoder layout and leaves the forward pass to the shared dense
 * decoder. One key table serves both decode and encode, so a field added to it is read and written
 * alike. The limit check and the constructor each call layout(), so the sizes that are checked are
 * the sizes that get built.
 */
#include "VantrelLLM/models/MiMo.h"

#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"

namespace VantrelLLM {

const ConfigurationKeys<MiMoConfiguration>& MiMoConfiguration::keys() {
  using C = MiMoConfiguration;
  static const auto k = ConfigurationKeys<C>()
                            .with(llamaSizeKeys<C>)
                            .with(llamaNormAndVocabularyKeys<C>)
                            .required(llamaKeys::numKeyValueHeads, &C::kvHeads)
                            .defaulted(llamaKeys::maxPositionEmbeddings, &C::maxPositionEmbeddings)
                            .with(llamaRopeKeys<C>)
                            .defaulted(llamaKeys::tieWordEmbeddings, &C::tieWordEmbeddings)
                            .defaulted("num_nextn_predict_layers", &C::numNextnPredictLayers);
  return k;
}

MiMoConfiguration MiMoConfiguration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void MiMoConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

DecoderLayout MiMoConfiguration::layout() const {
  // No head size is configured, so it follows from the other two: 4096 over 32 heads gives 128.
  const int headDim = headDimensionsOr(std::nullopt, hiddenSize, attentionHeads);
  auto layout = recordLayout(*this, headDim, rmsNormEps);
  layout.qkvBias = true;
  // The factory's own position fallbacks: max_position_embeddings is not handed on.
  layout.rope = [headDim, base = ropeTheta, traditional = ropeTraditional, scaling = ropeScaling] {
    // The closure holds copies of the rotary settings, so it stays valid after this configuration
    // is gone.
    return initializeRope(headDim, base, traditional, scaling, std::nullopt);
  };
  return layout;
}

void MiMoConfiguration::checkConstructionLimits() const {
  checkRopeScalingFactor(ropeScaling, std::string(kTypeName));
  layout().check(std::string(kTypeName));
}

// The base is built before the member, so both layouts come from the constructor's parameter.
MiMoModel::MiMoModel(const MiMoConfiguration& configuration)
    : DenseDecoderModel(configuration.layout(),
                        std::make_shared<DecoderModelInner>(configuration.layout())),
      configuration(configuration) {}

Weights MiMoModel::sanitize(Weights weights) {
  weights = DenseDecoderModel::sanitize(std::move(weights));
  std::erase_if(weights,
                [](const auto& entry) { return entry.first.starts_with("model.mtp_layers."); });
  return weights;
}

}  // namespace VantrelLLM
