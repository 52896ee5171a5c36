#pragma once

// Phi (model type "phi"): parallel blocks, where one layer norm feeds both the attention and the
// GELU (tanh) MLP and both outputs join the residual together; biases on every projection, a
// rotary embedding over a fraction of each head, queries attended in float32 and an output head
// of its own with a bias.

#include <string_view>

#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

struct PhiConfiguration {
  int maxPositionalEmbeddings = 2048;  // "max_position_embeddings", required; not used
  int vocabularySize = 51200;          // "vocab_size", required
  int hiddenSize = 2560;               // "hidden_size", required
  int attentionHeads = 32;             // "num_attention_heads", required
  int hiddenLayers = 32;               // "num_hidden_layers", required
  int kvHeads = 32;                    // "num_key_value_heads"; absent: the heads
  float partialRotaryFactor = 0.4f;    // "partial_rotary_factor", required
  int intermediateSize = 10240;        // "intermediate_size", required
  float layerNormEps = 1e-5f;          // "layer_norm_eps", required
  float ropeTheta = 10000;             // "rope_theta"
  bool qkLayernorm = false;            // "qk_layernorm": per-head layer norms of q and k

  int headDimensions() const;  // hidden / heads (0 without heads)
  int ropeDimensions() const;  // partial_rotary_factor * head dimensions, truncated
  DecoderLayout layout() const;
  // "hidden_size must be divisible by num_heads", a rotated fraction outside [0, 1], and the
  // layout's own limits.
  void checkConstructionLimits() const;

  static const ConfigurationKeys<PhiConfiguration>& keys();
  static PhiConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "PhiConfiguration";
  void encode(json::Encoder& encoder) const;
};

// q_proj, k_proj, v_proj and "dense", all with bias; with qk_layernorm, "q_layernorm" and
// "k_layernorm" normalize each head before the rotation.
class PhiAttention : public DecoderAttention {
 public:
  explicit PhiAttention(const PhiConfiguration& configuration);
  // The queries are attended in float32; the output takes the values' type before "dense".
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) override;

  std::shared_ptr<nn::LayerNorm> qLayerNorm;  // "q_layernorm" [D] with bias, qk_layernorm only
  std::shared_ptr<nn::LayerNorm> kLayerNorm;  // "k_layernorm" [D] with bias, qk_layernorm only
};

// "self_attn", "input_layernorm" (layer norm) and "mlp" (fc1, fc2): h + attn(n) + mlp(n) with
// n = input_layernorm(h).
class PhiDecoderLayer : public DecoderBlock {
 public:
  explicit PhiDecoderLayer(const PhiConfiguration& configuration);
  mx::array operator()(const mx::array& h, const AttentionMaskMode& mask, KVCache* cache) override;

  std::shared_ptr<nn::LayerNorm> layerNorm;  // "input_layernorm"
};

// "model" (embed_tokens, layers, final_layernorm) and "lm_head" with bias, always.
class PhiModel : public DenseDecoderModel {
 public:
  explicit PhiModel(const PhiConfiguration& configuration);

  PhiConfiguration configuration;
};

}  // namespace VantrelLLM
