#pragma once

// Bitnet (model type "bitnet"): a pre-norm decoder whose seven projections per block are ternary
// BitLinear layers, with an RMS norm on the attention output before o_proj ("attn_sub_norm"), an
// RMS norm inside the MLP before down_proj ("ffn_sub_norm") and a squared-ReLU gate. Attention
// goes through the shared attention-with-cache-update path, so every cache kind serves it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "VantrelCommon/model/StringOrNumber.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"
#include "VantrelLLM/models/BitLinear.h"

namespace VantrelLLM {

struct BitnetConfiguration {
  std::string modelType = "bitnet";              // "model_type"
  int hiddenSize = 0;                            // "hidden_size"
  int hiddenLayers = 0;                          // "num_hidden_layers"
  int intermediateSize = 0;                      // "intermediate_size"
  int attentionHeads = 0;                        // "num_attention_heads"
  float rmsNormEps = 0;                          // "rms_norm_eps"
  int vocabularySize = 0;                        // "vocab_size"
  std::optional<int> headDimensions;             // "head_dim"; absent: hidden / heads
  std::optional<int> maxPositionEmbeddings;      // "max_position_embeddings"
  std::optional<int> kvHeads;                    // "num_key_value_heads"; decoded absent: the heads
  bool attentionBias = false;                    // "attention_bias"
  bool mlpBias = false;                          // "mlp_bias"
  float ropeTheta = 10000;                       // "rope_theta"
  bool ropeTraditional = false;                  // "rope_traditional"
  std::optional<StringOrNumberMap> ropeScaling;  // "rope_scaling"
  bool tieWordEmbeddings = true;                 // "tie_word_embeddings"

  int resolvedHeadDimensions() const;
  int resolvedKVHeads() const { return kvHeads.value_or(attentionHeads); }
  DecoderLayout layout() const;
  // The dense limits, and what the ternary layers and "attn_sub_norm" need: every projection
  // width a multiple of 4 and num_attention_heads × head_dim equal to hidden_size.
  void checkConstructionLimits() const;

  static const ConfigurationKeys<BitnetConfiguration>& keys();
  static BitnetConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "BitnetConfiguration";
  void encode(json::Encoder& encoder) const;
};

class BitnetAttention : public DecoderAttention {
 public:
  explicit BitnetAttention(const BitnetConfiguration& args);
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) override;

  std::shared_ptr<BitLinear> qProj;          // "q_proj"
  std::shared_ptr<BitLinear> kProj;          // "k_proj"
  std::shared_ptr<BitLinear> vProj;          // "v_proj"
  std::shared_ptr<BitLinear> oProj;          // "o_proj"
  std::shared_ptr<nn::RMSNorm> attnSubNorm;  // "attn_sub_norm" [hidden]
};

// down_proj(ffn_sub_norm(relu²(gate_proj(x)) · up_proj(x))).
class BitnetMLP : public DecoderMLP {
 public:
  explicit BitnetMLP(const BitnetConfiguration& args);
  mx::array operator()(const mx::array& x) override;

  std::shared_ptr<BitLinear> gateProj;      // "gate_proj"
  std::shared_ptr<BitLinear> downProj;      // "down_proj"
  std::shared_ptr<BitLinear> upProj;        // "up_proj"
  std::shared_ptr<nn::RMSNorm> ffnSubNorm;  // "ffn_sub_norm" [intermediate]
};

// The dense block ("self_attn", "mlp", "input_layernorm", "post_attention_layernorm") around the
// ternary attention and MLP.
class BitnetTransformerBlock : public DecoderBlock {
 public:
  explicit BitnetTransformerBlock(const BitnetConfiguration& args);
};

// "model" (embedding, blocks, final norm) and, untied, "lm_head".
class BitnetModel : public DenseDecoderModel {
 public:
  explicit BitnetModel(const BitnetConfiguration& configuration);

  BitnetConfiguration configuration;
};

}  // namespace VantrelLLM
