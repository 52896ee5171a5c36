#include "VantrelLLM/models/Cohere.h"

#include <mlx/mlx.h>

namespace VantrelLLM {

const ConfigurationKeys<CohereConfiguration>& CohereConfiguration::keys() {
  using C = CohereConfiguration;
  static const auto k = ConfigurationKeys<C>()
                            .required("hidden_size", &C::hiddenSize)
                            .required("num_hidden_layers", &C::hiddenLayers)
                            .required("intermediate_size", &C::intermediateSize)
                            .required("num_attention_heads", &C::attentionHeads)
                            .required("layer_norm_eps", &C::layerNormEps)
                            .required("vocab_size", &C::vocabularySize)
                            .required("num_key_value_heads", &C::kvHeads)
                            .defaulted("rope_theta", &C::ropeTheta)
                            .optional("rope_scaling", &C::ropeScaling)
                            .required("logit_scale", &C::logitScale);
  return k;
}

CohereConfiguration CohereConfiguration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void CohereConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
  e.encode("rope_traditional", ropeTraditional);
}

DecoderLayout CohereConfiguration::layout() const {
  const int headDim = headDimensionsOr(std::nullopt, hiddenSize, attentionHeads);
  auto layout = recordLayout(*this, headDim, layerNormEps);
  layout.tieWordEmbeddings = true;
  layout.rope = [headDim, base = ropeTheta, traditional = ropeTraditional] {
    return std::make_shared<nn::RoPE>(headDim, traditional, base, 1.0f);
  };
  return layout;
}

void CohereConfiguration::checkConstructionLimits() const {
  layout().check(std::string(kTypeName));
}

void CohereLayerNorm::updateMissing(const std::string& parameter, nn::Verify verify,
                                    const nn::KeyPath& path, const nn::KeyPath& modulePath) {
  if (parameter == "bias") {
    bias.reset();
    return;
  }
  nn::LayerNorm::updateMissing(parameter, verify, path, modulePath);
}

CohereTransformerBlock::CohereTransformerBlock(const DecoderLayout& layout, float layerNormEps)
    : layerNorm(std::make_shared<CohereLayerNorm>(layout.hiddenSize, layerNormEps)) {
  attention = std::make_shared<DecoderAttention>(layout);
  mlp = std::make_shared<DecoderMLP>(layout.hiddenSize, layout.intermediateSize, false);
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", layerNorm);
}

mx::array CohereTransformerBlock::operator()(const mx::array& h, const AttentionMaskMode& mask,
                                             KVCache* cache) {
  const auto n = (*layerNorm)(h);
  return ((*attention)(n, mask, cache) + (*mlp)(n)) + h;
}

CohereModel::CohereModel(const CohereConfiguration& configuration)
    : DenseDecoderModel(configuration.layout(),
                        std::make_shared<DecoderModelInner>(
                            configuration.layout(),
                            [&configuration, layout = configuration.layout()](int) {
                              return std::make_shared<CohereTransformerBlock>(
                                  layout, configuration.layerNormEps);
                            },
                            std::make_shared<CohereLayerNorm>(configuration.hiddenSize,
                                                              configuration.layerNormEps))),
      configuration(configuration) {}

mx::array CohereModel::operator()(const mx::array& tokens,
                                  const std::optional<KVCacheList>& cache) {
  return DenseDecoderModel::operator()(tokens, cache) * configuration.logitScale;
}

}  // namespace VantrelLLM
