/*
 * Turns a decoded configuration into a dense decoder model. The key table fills the configuration,
 * layout() translates it into the settings that the attention and the shared decoder base take,
 * and the model constructor hands that base a factory for the blocks. Constructing a block calls
 * layout() and geluApproximation() again, the same two functions that checkConstructionLimits()
 * runs, so calling that first reports a bad setting before any module is built.
 */
#include "VantrelLLM/models/Starcoder2.h"

#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"

namespace VantrelLLM {

// One table, built on the first call, serves both decode and encode, so the two cannot drift
// apart. A new field has to be added here to be read or written at all.
const ConfigurationKeys<Starcoder2Configuration>& Starcoder2Configuration::keys() {
  using C = Starcoder2Configuration;
  static const auto k = ConfigurationKeys<C>()
                            .with(llamaSizeKeys<C>)
                            .required(llamaKeys::numKeyValueHeads, &C::kvHeads)
                            .defaulted(llamaKeys::maxPositionEmbeddings, &C::maxPositionEmbeddings)
                            .defaulted("norm_epsilon", &C::normEpsilon)
                            .defaulted("norm_type", &C::normType)
                            .defaulted(llamaKeys::vocabSize, &C::vocabularySize)
                            .defaulted(llamaKeys::ropeTheta, &C::ropeTheta)
                            .defaulted(llamaKeys::tieWordEmbeddings, &C::tieWordEmbeddings)
                            .optional("sliding_window", &C::slidingWindow)
                            .defaulted("use_bias", &C::useBias)
                            .defaulted("hidden_act", &C::hiddenAct);
  return k;
}

Starcoder2Configuration Starcoder2Configuration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void Starcoder2Configuration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

DecoderLayout Starcoder2Configuration::layout() const {
  // Integer division: 4608 over 36 heads gives 128. Zero heads give 0 instead of a division by
  // zero, so checkConstructionLimits() can still hand the layout to its check.
  const int headDim = attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
  auto layout = recordLayout(*this, headDim, normEpsilon);
  layout.qkvBias = layout.outputBias = layout.mlpBias = useBias;
  // Captures copies of both values, not this, so the factory stays valid after the configuration
  // is gone.
  layout.rope = [headDim, base = ropeTheta] {
    return std::make_shared<nn::RoPE>(headDim, false, base);
  };
  slideEveryBlock(layout, slidingWindow, hiddenLayers);
  return layout;
}

// The match is exact and case-sensitive, so "GELU" throws.
nn::GELU::Approximation Starcoder2Configuration::geluApproximation() const {
  if (hiddenAct == "gelu") return nn::GELU::Approximation::none;
  // The three names of one formula, 0.5 x (1 + tanh(sqrt(2 / pi) (x + 0.044715 x^3))).
  if (hiddenAct == "gelu_pytorch_tanh" || hiddenAct == "gelu_new" || hiddenAct == "gelu_fast") {
    return nn::GELU::Approximation::tanh;
  }
  throw ModelFactoryError::invalidConfiguration(std::string(kTypeName) +
                                                ": unsupported hidden_act '" + hiddenAct + "'");
}

void Starcoder2Configuration::checkConstructionLimits() const {
  // Called only for its throw; running first, it reports a bad hidden_act ahead of any layout
  // problem.
  geluApproximation();
  layout().check(std::string(kTypeName));
}

Starcoder2TransformerBlock::Starcoder2TransformerBlock(const Starcoder2Configuration& configuration)
    : inputNorm(
          std::make_shared<nn::LayerNorm>(configuration.hiddenSize, configuration.normEpsilon)),
      postAttentionNorm(
          std::make_shared<nn::LayerNorm>(configuration.hiddenSize, configuration.normEpsilon)) {
  // attention and mlp belong to the base class, so they are assigned here and not in the
  // initializer list.
  attention = std::make_shared<DecoderAttention>(configuration.layout());
  mlp = std::make_shared<DecoderGELUMLP>(configuration.hiddenSize, configuration.intermediateSize,
                                         configuration.useBias, configuration.geluApproximation(),
                                         "c_fc", "c_proj");
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", inputNorm);
  registerModule("post_attention_layernorm", postAttentionNorm);
}

mx::array Starcoder2TransformerBlock::operator()(const mx::array& h, const AttentionMaskMode& mask,
                                                 KVCache* cache) {
  // Each sublayer reads normalized input, but its output is added to the unnormalized one; the
  // second sum starts from x, which already holds the attention result.
  const auto x = h + (*attention)((*inputNorm)(h), mask, cache);
  return x + (*mlp)((*postAttentionNorm)(x));
}

Starcoder2Model::Starcoder2Model(const Starcoder2Configuration& configuration)
    : DenseDecoderModel(configuration.layout(),
                        std::make_shared<DecoderModelInner>(
                            configuration.layout(),
                            [&configuration](int) {
                              // The layer index is ignored because all blocks are alike. The
                              // configuration is borrowed by reference, so the factory must not
                              // outlive the constructor's argument.
                              return std::make_shared<Starcoder2TransformerBlock>(configuration);
                            },
                            std::make_shared<nn::LayerNorm>(configuration.hiddenSize,
                                                            configuration.normEpsilon))),
      configuration(configuration) {}

}  // namespace VantrelLLM
