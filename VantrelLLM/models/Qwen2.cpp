#include "VantrelLLM/models/Qwen2.h"

#include <cmath>

#include "VantrelCommon/load/ModelFactoryError.h"

namespace VantrelLLM {

const ConfigurationKeys<Qwen2Configuration>& Qwen2Configuration::keys() {
  using C = Qwen2Configuration;
  static const auto k = ConfigurationKeys<C>()
                            .required("hidden_size", &C::hiddenSize)
                            .required("num_hidden_layers", &C::hiddenLayers)
                            .required("intermediate_size", &C::intermediateSize)
                            .required("num_attention_heads", &C::attentionHeads)
                            .required("rms_norm_eps", &C::rmsNormEps)
                            .required("vocab_size", &C::vocabularySize)
                            .required("num_key_value_heads", &C::kvHeads)
                            .defaulted("rope_theta", &C::ropeTheta)
                            .defaulted("rope_traditional", &C::ropeTraditional)
                            .optional("rope_scaling", &C::ropeScaling)
                            .defaulted("tie_word_embeddings", &C::tieWordEmbeddings);
  return k;
}

Qwen2Configuration Qwen2Configuration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void Qwen2Configuration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

float Qwen2Configuration::ropeScale() const {
  if (!ropeScaling) return 1;
  auto type = ropeScaling->find("type");
  auto factor = ropeScaling->find("factor");
  if (type == ropeScaling->end() || factor == ropeScaling->end()) return 1;
  if (!type->second.stringValue() || *type->second.stringValue() != "linear") return 1;
  // A bare number only: a list or a bool is no factor.
  if (!factor->second.isInt() && !factor->second.isFloat()) {
    throw ModelFactoryError::invalidConfiguration("ropeScaling.factor must be a float");
  }
  const float value = *factor->second.asFloat();
  if (!(value > 0) || !std::isfinite(value)) {
    throw ModelFactoryError::invalidConfiguration("ropeScaling.factor must be a positive number");
  }
  return 1 / value;
}

DecoderLayout Qwen2Configuration::layout() const {
  const int headDim = attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
  DecoderLayout layout = recordLayout(*this, headDim, rmsNormEps);
  layout.qkvBias = true;
  layout.rope = [headDim, traditional = ropeTraditional, base = ropeTheta,
                 scale = ropeScale()]() -> std::shared_ptr<nn::RoPELayer> {
    return std::make_shared<nn::RoPE>(headDim, traditional, base, scale);
  };
  return layout;
}

void Qwen2Configuration::checkConstructionLimits() const {
  layout().check(std::string(kTypeName));
}

Qwen2Model::Qwen2Model(const Qwen2Configuration& configuration)
    : DenseDecoderModel(configuration.layout(), std::make_shared<Qwen2ModelInner>(configuration)),
      configuration(configuration) {}

Weights Qwen2Model::sanitize(Weights weights) {
  return droppingRotaryInverseFrequencies(DenseDecoderModel::sanitize(std::move(weights)));
}

}  // namespace VantrelLLM
