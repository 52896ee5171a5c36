#pragma once

// Hunyuan (model type "hunyuan_v1_dense"): the pre-norm dense decoder whose queries and keys are
// RMS-normalized per head after the rotary embedding ("query_layernorm", "key_layernorm", on by
// default), with the NTK-alpha rotary embedding (base × alpha^(d / (d − 2)), alpha from
// "rope_scaling") and the head width also read from "attention_head_dim".

#include <optional>
#include <string_view>

#include "VantrelCommon/model/StringOrNumber.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

struct HunyuanConfiguration {
  int hiddenSize = 0;          // "hidden_size"
  int hiddenLayers = 0;        // "num_hidden_layers"
  int intermediateSize = 0;    // "intermediate_size"
  int attentionHeads = 0;      // "num_attention_heads"
  int kvHeads = 0;             // "num_key_value_heads"
  float rmsNormEps = 0;        // "rms_norm_eps"
  int vocabularySize = 0;      // "vocab_size"
  int headDim = 0;             // "head_dim", else "attention_head_dim", else hidden / heads
  float ropeTheta = 10000;     // "rope_theta"
  bool attentionBias = false;  // "attention_bias"
  bool useQkNorm = true;       // "use_qk_norm"
  std::optional<StringOrNumberMap> ropeScaling;  // "rope_scaling"; only "alpha" is read
  bool tieWordEmbeddings = false;                // "tie_word_embeddings"
  int maxPositionEmbeddings = 32768;             // "max_position_embeddings"

  // The "alpha" of "rope_scaling" when it has a number reading, else 1.
  float alpha() const;
  DecoderLayout layout() const;
  void checkConstructionLimits() const;

  static const ConfigurationKeys<HunyuanConfiguration>& keys();
  static HunyuanConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "HunyuanConfiguration";
  void encode(json::Encoder& encoder) const;
};

// The dense attention with the per-head norms applied after the rotation.
class HunyuanAttention : public DecoderAttention {
 public:
  explicit HunyuanAttention(const HunyuanConfiguration& args);
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) override;

  std::shared_ptr<nn::RMSNorm> queryNorm;  // "query_layernorm" [D], with use_qk_norm only
  std::shared_ptr<nn::RMSNorm> keyNorm;    // "key_layernorm" [D], with use_qk_norm only
};

class HunyuanTransformerBlock : public DecoderBlock {
 public:
  explicit HunyuanTransformerBlock(const HunyuanConfiguration& args);
};

class HunyuanModel : public DenseDecoderModel {
 public:
  explicit HunyuanModel(const HunyuanConfiguration& configuration);

  HunyuanConfiguration configuration;
};

}  // namespace VantrelLLM
