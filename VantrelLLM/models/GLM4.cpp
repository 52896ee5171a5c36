/*
 * Turns a decoded configuration into a dense decoder model. keys() is the one table behind both
 * decode and encode, so the two read and write the same fields. layout() condenses those fields
 * into the DecoderLayout from which the model constructor builds its stack, one GLM4DecoderLayer
 * per layer. checkConstructionLimits() derives the rotated width the same way as layout(), but
 * throws where layout() quietly substitutes 0.
 */
#include "VantrelLLM/models/GLM4.h"

#include <cmath>
#include <limits>

#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"

namespace VantrelLLM {

const ConfigurationKeys<GLM4Configuration>& GLM4Configuration::keys() {
  using C = GLM4Configuration;
  // A function-local static: built on the first call and then shared, so the returned reference
  // stays valid.
  static const auto k = ConfigurationKeys<C>()
                            .required("model_type", &C::modelType)
                            .with(llamaSizeKeys<C>)
                            .required(llamaKeys::attentionBias, &C::attentionBias)
                            .required(llamaKeys::headDim, &C::headDim)
                            .with(llamaNormAndVocabularyKeys<C>)
                            .required(llamaKeys::numKeyValueHeads, &C::kvHeads)
                            .required("partial_rotary_factor", &C::partialRotaryFactor)
                            .defaulted(llamaKeys::ropeTheta, &C::ropeTheta)
                            .defaulted(llamaKeys::ropeTraditional, &C::ropeTraditional)
                            .defaulted(llamaKeys::tieWordEmbeddings, &C::tieWordEmbeddings)
                            .defaulted(llamaKeys::maxPositionEmbeddings, &C::maxPositionEmbeddings);
  return k;
}

GLM4Configuration GLM4Configuration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void GLM4Configuration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

int GLM4Configuration::headWidth() const {
  // A head_dim below 1 counts as not given. With hidden size 4096 and 32 heads, head_dim 0 yields
  // 128.
  return headDimensionsOr(headDim >= 1 ? std::optional(headDim) : std::nullopt, hiddenSize,
                          attentionHeads);
}

namespace {

// The rotated width, truncated toward zero; nullopt when not a finite integer-range number.
std::optional<int> rotatedWidth(int headWidth, float factor) {
  const float width = static_cast<float>(headWidth) * factor;
  // Tested while still a float, because casting an out-of-range float to int is undefined. The
  // largest int rounds up to 2^31 as a float, so the upper test must be >=. NaN passes both
  // comparisons and is caught by isfinite.
  if (!std::isfinite(width) || width >= static_cast<float>(std::numeric_limits<int>::max()) ||
      width <= static_cast<float>(std::numeric_limits<int>::min())) {
    return std::nullopt;
  }
  // Width 50 with factor 0.25 gives 12.5 and so 12.
  return static_cast<int>(width);
}

}  // namespace

DecoderLayout GLM4Configuration::layout() const {
  const int rotated = rotatedWidth(headWidth(), partialRotaryFactor).value_or(0);
  auto layout = recordLayout(*this, headWidth(), rmsNormEps);
  layout.qkvBias = attentionBias;
  // Captures copies of the fields rather than the configuration, so the layout may outlive it.
  layout.rope = [rotated, base = ropeTheta, traditional = ropeTraditional,
                 positions = maxPositionEmbeddings] {
    return initializeRope(rotated, base, traditional, std::nullopt, positions);
  };
  return layout;
}

void GLM4Configuration::checkConstructionLimits() const {
  const auto rotated = rotatedWidth(headWidth(), partialRotaryFactor);
  // Must come before layout(), which would turn an unusable width into 0 and hide it. Head width
  // 128 with factor 1.5 gives 192 and is refused; factor 1 gives 128 and passes.
  if (!rotated || *rotated > headWidth()) {
    throw ModelFactoryError::invalidConfiguration(
        std::string(kTypeName) +
        ": the rotated width (head width times partial_rotary_factor) must not exceed the head "
        "width");
  }
  layout().check(std::string(kTypeName));
}

GLM4DecoderLayer::GLM4DecoderLayer(const DecoderLayout& layout)
    : DecoderBlock(layout, std::make_shared<DecoderAttention>(layout),
                   std::make_shared<DecoderFusedGatedMLP>(
                       layout.hiddenSize, layout.intermediateSize, "gate_up_proj", "down_proj")),
      postSelfAttnLayerNorm(std::make_shared<nn::RMSNorm>(layout.hiddenSize, layout.rmsNormEps)),
      postMlpLayerNorm(std::make_shared<nn::RMSNorm>(layout.hiddenSize, layout.rmsNormEps)) {
  registerModule("post_self_attn_layernorm", postSelfAttnLayerNorm);
  registerModule("post_mlp_layernorm", postMlpLayerNorm);
}

mx::array GLM4DecoderLayer::operator()(const mx::array& h, const AttentionMaskMode& mask,
                                       KVCache* cache) {
  // The post norms act on each branch's output before the addition, so the residual path itself is
  // never normalized. The inherited postAttentionLayerNorm is, despite its name, the norm in front
  // of the MLP.
  const auto r = h + (*postSelfAttnLayerNorm)((*attention)((*inputLayerNorm)(h), mask, cache));
  return r + (*postMlpLayerNorm)((*mlp)((*postAttentionLayerNorm)(r)));
}

GLM4Model::GLM4Model(const GLM4Configuration& configuration)
    : DenseDecoderModel(
          configuration.layout(),
          std::make_shared<DecoderModelInner>(configuration.layout(),
                                              [layout = configuration.layout()](int) {
                                                // The layer index is ignored because the layers are
                                                // alike; each call still creates a layer with its
                                                // own parameters.
                                                return std::make_shared<GLM4DecoderLayer>(layout);
                                              })),
      configuration(configuration),
      modelType(configuration.modelType) {}

std::optional<ToolCallFormat> GLM4Model::toolCallFormat() const {
  return ToolCallFormat::glm4;
}

}  // namespace VantrelLLM
