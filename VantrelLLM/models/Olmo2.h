#pragma once

// Olmo2 (model type "olmo2"): blocks with the norms after the layers (the attention and MLP
// outputs are RMS-normed before each residual add; the block input is never normed), and query
// and key RMS norms over the whole projection width before the heads are split.

#include <optional>
#include <string_view>

#include "VantrelCommon/model/StringOrNumber.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

struct Olmo2Configuration {
  int hiddenSize = 0;                            // "hidden_size"
  int hiddenLayers = 0;                          // "num_hidden_layers"
  int intermediateSize = 0;                      // "intermediate_size"
  int attentionHeads = 0;                        // "num_attention_heads"
  std::optional<int> headDimensions;             // "head_dim"; absent: hidden / heads
  float rmsNormEps = 0;                          // "rms_norm_eps"
  int vocabularySize = 0;                        // "vocab_size"
  int kvHeads = 0;                               // "num_key_value_heads"; absent: the heads
  std::optional<int> maxPositionEmbeddings;      // "max_position_embeddings"
  float ropeTheta = 10000;                       // "rope_theta"
  bool ropeTraditional = false;                  // "rope_traditional"
  std::optional<StringOrNumberMap> ropeScaling;  // "rope_scaling", to the rotary factory
  // "tie_word_embeddings"; absent: the checkpoint's head when it has one, else tied.
  std::optional<bool> tieWordEmbeddings;
  bool attentionBias = false;  // "attention_bias"
  bool mlpBias = false;        // "mlp_bias"

  DecoderLayout layout() const;
  void checkConstructionLimits() const;

  static const ConfigurationKeys<Olmo2Configuration>& keys();
  static Olmo2Configuration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "Olmo2Configuration";
  void encode(json::Encoder& encoder) const;
};

// q_norm [Nq * D] and k_norm [Nkv * D] act on the whole projections, before the heads split.
class Olmo2Attention : public DecoderAttention {
 public:
  explicit Olmo2Attention(const DecoderLayout& layout);
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) override;
};

// "self_attn", "mlp", "post_attention_layernorm" and "post_feedforward_layernorm":
// r = x + post_attention_layernorm(attention(x)); r + post_feedforward_layernorm(mlp(r)).
// Olmo3 builds its blocks from this one.
class Olmo2TransformerBlock : public DecoderBlock {
 public:
  explicit Olmo2TransformerBlock(const DecoderLayout& layout);
  // The same block around another attention layer (Exaone4's per-head norms).
  Olmo2TransformerBlock(const DecoderLayout& layout,
                        std::shared_ptr<DecoderAttention> selfAttention);
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) override;

  std::shared_ptr<nn::RMSNorm> postFeedforwardLayerNorm;  // "post_feedforward_layernorm"
};

class Olmo2Model : public DenseDecoderModel {
 public:
  explicit Olmo2Model(const Olmo2Configuration& configuration);

  Olmo2Configuration configuration;
};

}  // namespace VantrelLLM
