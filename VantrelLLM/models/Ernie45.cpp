/*
 * Describes an Ernie 4.5 decoder entirely through settings of the shared dense decoder. A
 * configuration is decoded through the key table, turned into a DecoderLayout, and that layout is
 * both what checkConstructionLimits tests and what the model is built from. No layer type or
 * weight handling of its own is added here.
 */
#include "VantrelLLM/models/Ernie45.h"

#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"

namespace VantrelLLM {

const ConfigurationKeys<Ernie45Configuration>& Ernie45Configuration::keys() {
  using C = Ernie45Configuration;
  static const auto k = ConfigurationKeys<C>()
                            .required(llamaKeys::hiddenSize, &C::hiddenSize)
                            .required(llamaKeys::intermediateSize, &C::intermediateSize)
                            .defaulted(llamaKeys::maxPositionEmbeddings, &C::maxPositionEmbeddings)
                            .required(llamaKeys::numAttentionHeads, &C::numAttentionHeads)
                            .required(llamaKeys::numKeyValueHeads, &C::numKeyValueHeads)
                            .optional(llamaKeys::headDim, &C::headDim)
                            .required(llamaKeys::numHiddenLayers, &C::numHiddenLayers)
                            .with(llamaNormAndVocabularyKeys<C>)
                            .defaulted(llamaKeys::ropeTheta, &C::ropeTheta)
                            .defaulted("use_bias", &C::useBias)
                            .defaulted(llamaKeys::tieWordEmbeddings, &C::tieWordEmbeddings);
  return k;
}

Ernie45Configuration Ernie45Configuration::decode(const json::Decoder& decoder) {
  const auto c = decoder.container();
  // The width is filled in after the table has run, so every decoded record has headDim set, while
  // one made in code may still lack it.
  auto r = keys().decode(c);
  // transformers' default width; a record made in code has none.
  if (!r.headDim) r.headDim = 128;
  return r;
}

void Ernie45Configuration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

DecoderLayout Ernie45Configuration::layout() const {
  // An unset headDim is passed on as 0, both as the head width and as the rotary width. The one
  // use_bias switch governs the query, key and value projections, the output projection and the
  // MLP alike.
  return {
      .hiddenSize = hiddenSize,
      .hiddenLayers = numHiddenLayers,
      .intermediateSize = intermediateSize,
      .attentionHeads = numAttentionHeads,
      .kvHeads = numKeyValueHeads,
      .headDim = headDim.value_or(0),
      .vocabularySize = vocabularySize,
      .rmsNormEps = rmsNormEps,
      .qkvBias = useBias,
      .outputBias = useBias,
      .mlpBias = useBias,
      .tieWordEmbeddings = tieWordEmbeddings,
      .rope = [dims = headDim.value_or(0), base = ropeTheta, positions = maxPositionEmbeddings] {
        // The captures are copies rather than this, so the layout can still create its rotary
        // embedding after the configuration is gone.
        return initializeRope(dims, base, true, std::nullopt, positions);
      }};
}

void Ernie45Configuration::checkConstructionLimits() const {
  layout().check(std::string(kTypeName));
}

// Inside the initialiser list the name configuration means the parameter. That matters because the
// base class is built first, before the member of the same name exists.
Ernie45Model::Ernie45Model(const Ernie45Configuration& configuration)
    : DenseDecoderModel(configuration.layout(),
                        std::make_shared<DecoderModelInner>(configuration.layout())),
      configuration(configuration) {}

}  // namespace VantrelLLM
