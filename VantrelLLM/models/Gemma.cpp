/*
 * Turns a JSON configuration into a runnable decoder. One key table reads and writes the record,
 * layout() converts the record into the shape the shared decoder classes take, and the model
 * constructor passes that layout to the inner model and to its blocks. In a forward pass the
 * embeddings are scaled first, then each block adds attention and a gated MLP to the hidden state.
 */
#include "VantrelLLM/models/Gemma.h"

#include <mlx/mlx.h>

#include <cmath>

#include "VantrelCommon/load/DefaultMessageGenerator.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/GemmaConfigurationKeys.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"

namespace VantrelLLM {

const ConfigurationKeys<GemmaConfiguration>& GemmaConfiguration::keys() {
  using C = GemmaConfiguration;
  // Built on the first call and then shared, so decode and encode go through the same key names.
  static const auto k = ConfigurationKeys<C>()
                            .required("model_type", &C::modelType)
                            .with(llamaSizeKeys<C>)
                            .required(llamaKeys::headDim, &C::headDimensions)
                            .with(llamaNormAndVocabularyKeys<C>)
                            .required(llamaKeys::numKeyValueHeads, &C::kvHeads)
                            .optional(llamaKeys::ropeTheta, &C::ropeThetaValue)
                            .optional(llamaKeys::ropeTraditional, &C::ropeTraditionalValue)
                            .optional(gemmaKeys::hiddenActivation, &C::hiddenActivation)
                            .optional("hidden_act", &C::hiddenAct);
  return k;
}

GemmaConfiguration GemmaConfiguration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void GemmaConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

nn::GELU::Approximation GemmaConfiguration::activation() const {
  // "hidden_activation" wins when both keys are present. With neither, an empty optional goes in
  // and the fallback applies.
  return geluActivation(hiddenActivation ? hiddenActivation : hiddenAct,
                        nn::GELU::Approximation::none, std::string(kTypeName));
}

DecoderLayout GemmaConfiguration::layout() const {
  auto layout = recordLayout(*this, headDimensions, rmsNormEps);
  layout.tieWordEmbeddings = true;
  // The closure captures copies of the values rather than this, so it stays valid after the
  // configuration is gone.
  layout.rope = [dims = headDimensions, base = ropeTheta(), traditional = ropeTraditional()] {
    return initializeRope(dims, base, traditional, std::nullopt, std::nullopt);
  };
  return layout;
}

void GemmaConfiguration::checkConstructionLimits() const {
  // The value is dropped; the call is here only so that the activation name is resolved as part of
  // the check.
  activation();
  layout().check(std::string(kTypeName));
}

GemmaTransformerBlock::GemmaTransformerBlock(const DecoderLayout& layout,
                                             nn::GELU::Approximation activation)
    : inputNorm(std::make_shared<Gemma::RMSNorm>(layout.hiddenSize, layout.rmsNormEps)),
      postAttentionNorm(std::make_shared<Gemma::RMSNorm>(layout.hiddenSize, layout.rmsNormEps)),
      gatedMLP(std::make_shared<Gemma::GELUGatedMLP>(layout.hiddenSize, layout.intermediateSize,
                                                     activation)) {
  attention = std::make_shared<DecoderAttention>(layout);
  // The registered names are the path parts under which weights are matched to these modules, so
  // they must equal the checkpoint's spelling.
  registerModule("self_attn", attention);
  registerModule("mlp", gatedMLP);
  registerModule("input_layernorm", inputNorm);
  registerModule("post_attention_layernorm", postAttentionNorm);
}

mx::array GemmaTransformerBlock::operator()(const mx::array& h, const AttentionMaskMode& mask,
                                            KVCache* cache) {
  // Only the attention's input is normed; the residual adds h as it came in.
  auto x = h + (*attention)((*inputNorm)(h), mask, cache);
  return Gemma::residualMLP(x, *postAttentionNorm, *gatedMLP);
}

GemmaEmbeddingScaledInner::GemmaEmbeddingScaledInner(const DecoderLayout& layout,
                                                     const BlockBuilder& makeBlock)
    : DecoderModelInner(layout, makeBlock,
                        std::make_shared<Gemma::RMSNorm>(layout.hiddenSize, layout.rmsNormEps)),
      hiddenScale(std::sqrt(static_cast<float>(layout.hiddenSize))) {}

mx::array GemmaEmbeddingScaledInner::embed(const mx::array& tokens) {
  auto h = (*embedTokens)(tokens);
  // The factor takes the embeddings' type because a float32 array here would promote float16
  // embeddings, and all that follows, to float32. A hidden size of 2048 gives about 45.25.
  return h * mx::array(hiddenScale, h.dtype());
}

GemmaModel::GemmaModel(const GemmaConfiguration& configuration)
    : DenseDecoderModel(
          configuration.layout(),
          std::make_shared<GemmaEmbeddingScaledInner>(
              configuration.layout(),
              [layout = configuration.layout(), activation = configuration.activation()](int) {
                // The blocks are identical, so the layer index is ignored.
                return std::make_shared<GemmaTransformerBlock>(layout, activation);
              })),
      modelType(configuration.modelType),
      configuration(configuration) {}

std::shared_ptr<const MessageGenerator> GemmaModel::messageGenerator(const Tokenizer&) const {
  return std::make_shared<NoSystemMessageGenerator>();
}

}  // namespace VantrelLLM
