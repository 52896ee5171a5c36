#pragma once

// Gemma (model type "gemma"): the first-generation Gemma decoder. Embeddings scaled by
// sqrt(hidden), Gemma RMS norms (weight 1 + w) before attention and MLP, a gated MLP with the
// exact GELU (or the one "hidden_activation" names), the embedding table as the output head.
// System messages are left out of the chat; tool calls in the Gemma format.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "VantrelCommon/model/Gemma.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

struct GemmaConfiguration {
  std::string modelType;                        // "model_type"
  int hiddenSize = 0;                           // "hidden_size"
  int hiddenLayers = 0;                         // "num_hidden_layers"
  int intermediateSize = 0;                     // "intermediate_size"
  int attentionHeads = 0;                       // "num_attention_heads"
  int headDimensions = 0;                       // "head_dim"
  float rmsNormEps = 0;                         // "rms_norm_eps"
  int vocabularySize = 0;                       // "vocab_size"
  int kvHeads = 0;                              // "num_key_value_heads"
  std::optional<float> ropeThetaValue;          // "rope_theta"
  std::optional<bool> ropeTraditionalValue;     // "rope_traditional"
  std::optional<std::string> hiddenActivation;  // "hidden_activation", the MLP's GELU
  std::optional<std::string> hiddenAct;         // "hidden_act", read when the former is absent

  float ropeTheta() const { return ropeThetaValue.value_or(10000.0f); }
  bool ropeTraditional() const { return ropeTraditionalValue.value_or(false); }
  // "hidden_activation", else "hidden_act", else the exact GELU.
  nn::GELU::Approximation activation() const;
  DecoderLayout layout() const;
  void checkConstructionLimits() const;

  static const ConfigurationKeys<GemmaConfiguration>& keys();
  static GemmaConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "GemmaConfiguration";
  void encode(json::Encoder& encoder) const;
};

// Pre-norm block with Gemma norms: h + attention(input_layernorm(h)), then
// + mlp(post_attention_layernorm(.)).
class GemmaTransformerBlock : public DecoderBlock {
 public:
  GemmaTransformerBlock(const DecoderLayout& layout, nn::GELU::Approximation activation);
  mx::array operator()(const mx::array& h, const AttentionMaskMode& mask, KVCache* cache) override;

  std::shared_ptr<Gemma::RMSNorm> inputNorm;          // "input_layernorm"
  std::shared_ptr<Gemma::RMSNorm> postAttentionNorm;  // "post_attention_layernorm"
  std::shared_ptr<Gemma::GELUGatedMLP> gatedMLP;      // "mlp"
};

// embed_tokens(x) * sqrt(hidden) in the embeddings' type.
class GemmaEmbeddingScaledInner : public DecoderModelInner {
 public:
  GemmaEmbeddingScaledInner(const DecoderLayout& layout, const BlockBuilder& makeBlock);
  mx::array embed(const mx::array& tokens) override;

  float hiddenScale;
};

class GemmaModel : public DenseDecoderModel {
 public:
  using DenseDecoderModel::sanitize;

  explicit GemmaModel(const GemmaConfiguration& configuration);
  // Unchanged: a checkpoint with an "lm_head" does not load.
  Weights sanitize(Weights weights) override { return weights; }
  std::shared_ptr<const MessageGenerator> messageGenerator(const Tokenizer&) const override;
  std::optional<ToolCallFormat> toolCallFormat() const override { return ToolCallFormat::gemma; }

  std::string modelType;
  GemmaConfiguration configuration;
};

}  // namespace VantrelLLM
