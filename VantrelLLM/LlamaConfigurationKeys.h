#pragma once

// The config.json keys that the architectures built like Llama's read, named once, with the runs
// of them that many read alike. Each architecture lists the ones it reads in its own order and
// with its own rule; Llama, Olmo2 and SmolLM3 read all of them as Llama does, through
// withLlamaKeys.

#include <optional>
#include <type_traits>

#include "VantrelLLM/ConfigurationKeys.h"

namespace VantrelLLM {

namespace llamaKeys {
inline constexpr const char* hiddenSize = "hidden_size";
inline constexpr const char* numHiddenLayers = "num_hidden_layers";
inline constexpr const char* intermediateSize = "intermediate_size";
inline constexpr const char* numAttentionHeads = "num_attention_heads";
inline constexpr const char* headDim = "head_dim";
inline constexpr const char* rmsNormEps = "rms_norm_eps";
inline constexpr const char* vocabSize = "vocab_size";
inline constexpr const char* numKeyValueHeads = "num_key_value_heads";
inline constexpr const char* maxPositionEmbeddings = "max_position_embeddings";
inline constexpr const char* ropeTheta = "rope_theta";
inline constexpr const char* ropeTraditional = "rope_traditional";
inline constexpr const char* ropeScaling = "rope_scaling";
inline constexpr const char* tieWordEmbeddings = "tie_word_embeddings";
inline constexpr const char* attentionBias = "attention_bias";
inline constexpr const char* mlpBias = "mlp_bias";
}  // namespace llamaKeys

// Runs of Llama's keys that many architectures read alike, for ConfigurationKeys::with.
// hidden_size, num_hidden_layers, intermediate_size and num_attention_heads, required.
template <class C>
void llamaSizeKeys(ConfigurationKeys<C>& keys) {
  keys.required(llamaKeys::hiddenSize, &C::hiddenSize)
      .required(llamaKeys::numHiddenLayers, &C::hiddenLayers)
      .required(llamaKeys::intermediateSize, &C::intermediateSize)
      .required(llamaKeys::numAttentionHeads, &C::attentionHeads);
}
// rms_norm_eps and vocab_size, required.
template <class C>
void llamaNormAndVocabularyKeys(ConfigurationKeys<C>& keys) {
  keys.required(llamaKeys::rmsNormEps, &C::rmsNormEps)
      .required(llamaKeys::vocabSize, &C::vocabularySize);
}
// rope_theta and rope_traditional defaulted to the record's own values, rope_scaling optional.
template <class C>
void llamaRopeKeys(ConfigurationKeys<C>& keys) {
  keys.defaulted(llamaKeys::ropeTheta, &C::ropeTheta)
      .defaulted(llamaKeys::ropeTraditional, &C::ropeTraditional)
      .optional(llamaKeys::ropeScaling, &C::ropeScaling);
}

// Llama's keys appended to the ones a configuration reads before them.
template <class C>
ConfigurationKeys<C> withLlamaKeys(ConfigurationKeys<C> keys) {
  using namespace llamaKeys;
  keys.with(llamaSizeKeys<C>)
      .optional(headDim, &C::headDimensions)
      .with(llamaNormAndVocabularyKeys<C>)
      .defaulted(numKeyValueHeads, &C::kvHeads, [](const C& c) { return c.attentionHeads; })
      .optional(maxPositionEmbeddings, &C::maxPositionEmbeddings)
      .with(llamaRopeKeys<C>);
  // An optional tie is left absent: the head then comes from the checkpoint.
  if constexpr (std::is_same_v<decltype(C::tieWordEmbeddings), std::optional<bool>>) {
    keys.optional(tieWordEmbeddings, &C::tieWordEmbeddings);
  } else {
    keys.defaulted(tieWordEmbeddings, &C::tieWordEmbeddings);
  }
  keys.defaulted(attentionBias, &C::attentionBias).defaulted(mlpBias, &C::mlpBias);
  return keys;
}

}  // namespace VantrelLLM
