#pragma once

// GLM4 (model type "glm4"): the dense decoder whose blocks normalize before and after both the
// attention and the MLP, whose MLP computes gate and up projections in one fused layer, and
// whose rotary embedding covers the first "partial_rotary_factor" of each head. The output head
// follows "tie_word_embeddings". Chat output uses the GLM4 tool-call format.

#include <memory>
#include <string>
#include <string_view>

#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

struct GLM4Configuration {
  std::string modelType;              // "model_type"
  int hiddenSize = 0;                 // "hidden_size"
  int hiddenLayers = 0;               // "num_hidden_layers"
  int intermediateSize = 0;           // "intermediate_size"
  int attentionHeads = 0;             // "num_attention_heads"
  bool attentionBias = false;         // "attention_bias": on q, k and v
  int headDim = 0;                    // "head_dim"; below 1: hidden / heads
  float rmsNormEps = 0;               // "rms_norm_eps"
  int vocabularySize = 0;             // "vocab_size"
  int kvHeads = 0;                    // "num_key_value_heads"
  float partialRotaryFactor = 0;      // "partial_rotary_factor"
  float ropeTheta = 10000;            // "rope_theta"
  bool ropeTraditional = true;        // "rope_traditional"
  bool tieWordEmbeddings = false;     // "tie_word_embeddings"
  int maxPositionEmbeddings = 32768;  // "max_position_embeddings"

  // headDim when at least 1, else hidden / heads (0 without heads).
  int headWidth() const;
  DecoderLayout layout() const;
  // Also refuses a rotated width (head width times the factor) that is not a finite number in
  // the integer range or exceeds the head width.
  void checkConstructionLimits() const;

  static const ConfigurationKeys<GLM4Configuration>& keys();
  static GLM4Configuration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "GLM4Configuration";
  void encode(json::Encoder& encoder) const;
};

// r = h + post_self_attn_layernorm(attention(input_layernorm(h)));
// r + post_mlp_layernorm(mlp(post_attention_layernorm(r))).
class GLM4DecoderLayer : public DecoderBlock {
 public:
  explicit GLM4DecoderLayer(const DecoderLayout& layout);
  mx::array operator()(const mx::array& h, const AttentionMaskMode& mask, KVCache* cache) override;

  std::shared_ptr<nn::RMSNorm> postSelfAttnLayerNorm;  // "post_self_attn_layernorm"
  std::shared_ptr<nn::RMSNorm> postMlpLayerNorm;       // "post_mlp_layernorm"
};

class GLM4Model : public DenseDecoderModel {
 public:
  explicit GLM4Model(const GLM4Configuration& configuration);
  // ToolCallFormat::glm4.
  std::optional<ToolCallFormat> toolCallFormat() const override;

  GLM4Configuration configuration;
  std::string modelType;
};

}  // namespace VantrelLLM
