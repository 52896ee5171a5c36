#include "VantrelLLM/models/Helium.h"

#include "VantrelCommon/model/RoPEUtils.h"

namespace VantrelLLM {

const ConfigurationKeys<HeliumConfiguration>& HeliumConfiguration::keys() {
  using C = HeliumConfiguration;
  static const auto k = ConfigurationKeys<C>()
                            .required("hidden_size", &C::hiddenSize)
                            .required("num_hidden_layers", &C::hiddenLayers)
                            .required("intermediate_size", &C::intermediateSize)
                            .required("num_attention_heads", &C::attentionHeads)
                            .optional("head_dim", &C::headDimensions)
                            .required("rms_norm_eps", &C::rmsNormEps)
                            .required("vocab_size", &C::vocabularySize)
                            .defaulted("num_key_value_heads", &C::kvHeads,
                                       [](const C& c) { return c.attentionHeads; })
                            .optional("max_position_embeddings", &C::maxPositionEmbeddings)
                            .defaulted("rope_theta", &C::ropeTheta)
                            .defaulted("tie_word_embeddings", &C::tieWordEmbeddings)
                            .defaulted("attention_bias", &C::attentionBias)
                            .defaulted("mlp_bias", &C::mlpBias);
  return k;
}

HeliumConfiguration HeliumConfiguration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void HeliumConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

DecoderLayout HeliumConfiguration::layout() const {
  const int headDim = headDimensionsOr(std::nullopt, hiddenSize, attentionHeads);
  auto layout = recordLayout(*this, headDim, rmsNormEps);
  layout.qkvBias = attentionBias;
  layout.mlpBias = mlpBias;
  layout.rope = [headDim, base = ropeTheta, traditional = ropeTraditional,
                 positions = maxPositionEmbeddings] {
    return initializeRope(headDim, base, traditional, std::nullopt, positions);
  };
  return layout;
}

void HeliumConfiguration::checkConstructionLimits() const {
  layout().check(std::string(kTypeName));
}

HeliumModel::HeliumModel(const HeliumConfiguration& configuration)
    : DenseDecoderModel(configuration.layout(),
                        std::make_shared<DecoderModelInner>(configuration.layout())),
      configuration(configuration) {}

}  // namespace VantrelLLM
