/*
 * Builds the Qwen2 decoder from a JSON record. One key table serves both decoding and encoding, so
 * the two directions use the same key names. layout() turns the decoded record into the
 * DecoderLayout that the outer model and its inner model are both constructed from. The checks on
 * rotary scaling and on the layout sit in checkConstructionLimits(), which the constructor below
 * does not call itself.
 */
#include "VantrelLLM/models/Qwen2.h"

#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"
#include "VantrelLLM/WindowConfigurationKeys.h"

namespace VantrelLLM {

const ConfigurationKeys<Qwen2Configuration>& Qwen2Configuration::keys() {
  using C = Qwen2Configuration;
  static const auto k =
      withWindowKeys(ConfigurationKeys<C>()
                         .with(llamaSizeKeys<C>)
                         .with(llamaNormAndVocabularyKeys<C>)
                         .required(llamaKeys::numKeyValueHeads, &C::kvHeads)
                         .with(llamaRopeKeys<C>)
                         .defaulted(llamaKeys::tieWordEmbeddings, &C::tieWordEmbeddings)
                         .defaulted(llamaKeys::maxPositionEmbeddings, &C::maxPositionEmbeddings));
  return k;
}

Qwen2Configuration Qwen2Configuration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void Qwen2Configuration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

DecoderLayout Qwen2Configuration::layout() const {
  // The test keeps a head count of zero or less from reaching the division; it gives 0, so a
  // layout can still be built and handed to check(). With 896 features and 14 heads the result is
  // 64, and a remainder is dropped: 900 / 14 is also 64.
  const int headDim = attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
  DecoderLayout layout = recordLayout(*this, headDim, rmsNormEps);
  layout.qkvBias = true;
  // Captures copies instead of this, so the factory can still run after the configuration is gone.
  layout.rope = [headDim, traditional = ropeTraditional, base = ropeTheta, scaling = ropeScaling,
                 positions = maxPositionEmbeddings] {
    return initializeRope(headDim, base, traditional, scaling, positions);
  };
  applyWindowKeys(layout, *this);
  return layout;
}

void Qwen2Configuration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  validateRoPEConfiguration(ropeScaling, context + ".rope_scaling");
  checkRopeScalingFactor(ropeScaling, context);
  layout().check(context);
}

Qwen2Model::Qwen2Model(const Qwen2Configuration& configuration)
    : DenseDecoderModel(configuration.layout(), std::make_shared<Qwen2ModelInner>(configuration)),
      configuration(configuration) {}

Weights Qwen2Model::sanitize(Weights weights) {
  return droppingRotaryInverseFrequencies(DenseDecoderModel::sanitize(std::move(weights)));
}

}  // namespace VantrelLLM
