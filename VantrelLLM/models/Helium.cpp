/*
 * Turns a JSON configuration into a DecoderLayout and leaves the forward pass to the shared dense
 * decoder. One key table serves both decode and encode, so a field added to it is read and written
 * alike. The layout is derived again on each call from the fields as they then stand.
 */
#include "VantrelLLM/models/Helium.h"

#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"

namespace VantrelLLM {

const ConfigurationKeys<HeliumConfiguration>& HeliumConfiguration::keys() {
  using C = HeliumConfiguration;
  static const auto k = ConfigurationKeys<C>()
                            .with(llamaSizeKeys<C>)
                            .optional(llamaKeys::headDim, &C::headDimensions)
                            .with(llamaNormAndVocabularyKeys<C>)
                            .defaulted(llamaKeys::numKeyValueHeads, &C::kvHeads,
                                       [](const C& c) { return c.attentionHeads; })
                            .optional(llamaKeys::maxPositionEmbeddings, &C::maxPositionEmbeddings)
                            .defaulted(llamaKeys::ropeTheta, &C::ropeTheta)
                            .defaulted(llamaKeys::tieWordEmbeddings, &C::tieWordEmbeddings)
                            .defaulted(llamaKeys::attentionBias, &C::attentionBias)
                            .defaulted(llamaKeys::mlpBias, &C::mlpBias);
  return k;
}

HeliumConfiguration HeliumConfiguration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void HeliumConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

DecoderLayout HeliumConfiguration::layout() const {
  // The explicit nullopt makes the width the plain quotient whatever headDimensions holds: hidden
  // size 2560 with 20 heads gives 128.
  const int headDim = headDimensionsOr(std::nullopt, hiddenSize, attentionHeads);
  auto layout = recordLayout(*this, headDim, rmsNormEps);
  layout.qkvBias = attentionBias;
  layout.mlpBias = mlpBias;
  // The factory captures copies of the numbers, not this, so it stays usable after the
  // configuration it came from is gone.
  layout.rope = [headDim, base = ropeTheta, traditional = ropeTraditional,
                 positions = maxPositionEmbeddings] {
    return initializeRope(headDim, base, traditional, std::nullopt, positions);
  };
  return layout;
}

void HeliumConfiguration::checkConstructionLimits() const {
  layout().check(std::string(kTypeName));
}

// Inside the initializer list, configuration means the parameter. The member of that name is not
// yet built when the base class needs its layout.
HeliumModel::HeliumModel(const HeliumConfiguration& configuration)
    : DenseDecoderModel(configuration.layout(),
                        std::make_shared<DecoderModelInner>(configuration.layout())),
      configuration(configuration) {}

}  // namespace VantrelLLM
