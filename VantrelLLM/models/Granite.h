#pragma once

// Granite (model type "granite"): the dense decoder whose four configured multipliers replace
// the usual constants: the token embeddings are scaled, the attention's softmax scale is
// configured, each sub-layer output is scaled before it joins the residual stream, and the
// logits are divided by a configured factor.

#include <memory>
#include <optional>
#include <string_view>

#include "VantrelCommon/model/StringOrNumber.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

struct GraniteConfiguration {
  int hiddenSize = 0;                            // "hidden_size"
  int hiddenLayers = 0;                          // "num_hidden_layers"
  int intermediateSize = 0;                      // "intermediate_size"
  int attentionHeads = 0;                        // "num_attention_heads"; D = hidden / heads
  float rmsNormEps = 0;                          // "rms_norm_eps"
  int vocabularySize = 0;                        // "vocab_size"
  float logitsScaling = 0;                       // "logits_scaling": logits divided by it
  float attentionMultiplier = 0;                 // "attention_multiplier": softmax scale
  float embeddingMultiplier = 0;                 // "embedding_multiplier"
  float residualMultiplier = 0;                  // "residual_multiplier"
  int maxPositionEmbeddings = 0;                 // "max_position_embeddings"
  int kvHeads = 0;                               // "num_key_value_heads"
  bool attentionBias = false;                    // "attention_bias": on all four projections
  bool mlpBias = false;                          // "mlp_bias"
  float ropeTheta = 10000000;                    // "rope_theta"
  std::optional<StringOrNumberMap> ropeScaling;  // "rope_scaling"
  bool tieWordEmbeddings = true;                 // "tie_word_embeddings", required
  bool ropeTraditional = false;                  // fixed, read from no key

  DecoderLayout layout() const;
  void checkConstructionLimits() const;

  static const ConfigurationKeys<GraniteConfiguration>& keys();
  static GraniteConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "GraniteConfiguration";
  void encode(json::Encoder& encoder) const;
};

// h + attention(input_layernorm(h)) * m, then + mlp(post_attention_layernorm(.)) * m; the
// attention scale is attention_multiplier.
class GraniteTransformerBlock : public DecoderBlock {
 public:
  GraniteTransformerBlock(const DecoderLayout& layout, float attentionMultiplier,
                          float residualMultiplier);
  mx::array operator()(const mx::array& h, const AttentionMaskMode& mask, KVCache* cache) override;

  float residualMultiplier;
};

// The embeddings scaled by embedding_multiplier.
class GraniteModelInner : public DecoderModelInner {
 public:
  explicit GraniteModelInner(const GraniteConfiguration& configuration);
  mx::array embed(const mx::array& tokens) override;

  float embeddingMultiplier;
};

class GraniteModel : public DenseDecoderModel {
 public:
  using DenseDecoderModel::operator();

  explicit GraniteModel(const GraniteConfiguration& configuration);
  // The head's logits divided by logits_scaling.
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache) override;

  float logitsScaling;
  GraniteConfiguration configuration;
};

}  // namespace VantrelLLM
