#pragma once

// The keys that the configurations built like Llama's (Llama, Olmo2, SmolLM3) read alike, in
// Llama's order, appended to the ones a configuration reads before them.

#include <optional>
#include <type_traits>

#include "VantrelLLM/ConfigurationKeys.h"

namespace VantrelLLM {

template <class C>
ConfigurationKeys<C> withLlamaKeys(ConfigurationKeys<C> keys) {
  keys.required("hidden_size", &C::hiddenSize)
      .required("num_hidden_layers", &C::hiddenLayers)
      .required("intermediate_size", &C::intermediateSize)
      .required("num_attention_heads", &C::attentionHeads)
      .optional("head_dim", &C::headDimensions)
      .required("rms_norm_eps", &C::rmsNormEps)
      .required("vocab_size", &C::vocabularySize)
      .defaulted("num_key_value_heads", &C::kvHeads, [](const C& c) { return c.attentionHeads; })
      .optional("max_position_embeddings", &C::maxPositionEmbeddings)
      .defaulted("rope_theta", &C::ropeTheta)
      .defaulted("rope_traditional", &C::ropeTraditional)
      .optional("rope_scaling", &C::ropeScaling);
  // An optional tie is left absent: the head then comes from the checkpoint.
  if constexpr (std::is_same_v<decltype(C::tieWordEmbeddings), std::optional<bool>>) {
    keys.optional("tie_word_embeddings", &C::tieWordEmbeddings);
  } else {
    keys.defaulted("tie_word_embeddings", &C::tieWordEmbeddings);
  }
  keys.defaulted("attention_bias", &C::attentionBias).defaulted("mlp_bias", &C::mlpBias);
  return keys;
}

}  // namespace VantrelLLM
