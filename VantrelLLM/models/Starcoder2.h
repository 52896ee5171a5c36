#pragma once

// Starcoder2 (model type "starcoder2"): pre-norm blocks with layer norms with bias, biases on
// every attention and MLP projection unless "use_bias" is false, a two-layer MLP with the GELU
// of "hidden_act" ("c_fc", "c_proj"), grouped-query attention with a full-width rotary embedding
// over a sliding window when "sliding_window" is set, and the embedding table as the output head
// unless "tie_word_embeddings" is false.

#include <optional>
#include <string>
#include <string_view>

#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

struct Starcoder2Configuration {
  int hiddenSize = 0;                   // "hidden_size"
  int hiddenLayers = 0;                 // "num_hidden_layers"
  int intermediateSize = 0;             // "intermediate_size"
  int attentionHeads = 0;               // "num_attention_heads"
  int kvHeads = 0;                      // "num_key_value_heads"
  int maxPositionEmbeddings = 16384;    // "max_position_embeddings"; not used
  float normEpsilon = 1e-5f;            // "norm_epsilon"
  std::string normType = "layer_norm";  // "norm_type"; layer norms whatever its value
  int vocabularySize = 49152;           // "vocab_size"
  float ropeTheta = 100000;             // "rope_theta"
  bool tieWordEmbeddings = true;        // "tie_word_embeddings"
  std::optional<int> slidingWindow;     // "sliding_window": every block slides
  bool useBias = true;                  // "use_bias": on every projection
  // "hidden_act": "gelu" is exact; "gelu_pytorch_tanh", "gelu_new" and "gelu_fast" the tanh
  // approximation.
  std::string hiddenAct = "gelu_pytorch_tanh";

  DecoderLayout layout() const;
  // The GELU of hidden_act; throws ModelFactoryError::invalidConfiguration for another one.
  nn::GELU::Approximation geluApproximation() const;
  void checkConstructionLimits() const;

  static const ConfigurationKeys<Starcoder2Configuration>& keys();
  static Starcoder2Configuration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "Starcoder2Configuration";
  void encode(json::Encoder& encoder) const;
};

// "self_attn", "mlp", "input_layernorm" and "post_attention_layernorm" (layer norms).
class Starcoder2TransformerBlock : public DecoderBlock {
 public:
  explicit Starcoder2TransformerBlock(const Starcoder2Configuration& configuration);
  mx::array operator()(const mx::array& h, const AttentionMaskMode& mask, KVCache* cache) override;

  std::shared_ptr<nn::LayerNorm> inputNorm;          // "input_layernorm"
  std::shared_ptr<nn::LayerNorm> postAttentionNorm;  // "post_attention_layernorm"
};

// "model" (embed_tokens, layers, norm as a layer norm) and "lm_head" only when untied.
class Starcoder2Model : public DenseDecoderModel {
 public:
  explicit Starcoder2Model(const Starcoder2Configuration& configuration);

  Starcoder2Configuration configuration;
};

}  // namespace VantrelLLM
