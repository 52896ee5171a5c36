#pragma once

// GLM4MoELite (model type "glm4_moe_lite"): the latent attention kept in absorbed form. The
// cache holds one shared head per token: the normalized latent followed by the rotated rotary
// key as key [B, 1, T, rank + rope], the latent alone as value [B, 1, T, rank]; each head's
// queries are mapped into the latent space ("embed_q") before attention and its output back out
// of it ("unembed_out") after. The checkpoint's joint "kv_b_proj" is split into those two maps
// while loading (quantized checkpoints re-quantized alike). The feed-forward part is dense in
// the first "first_k_dense_replace" layers and then the DeepseekV3 router and experts without
// the clipped SiLU; the multi-token-prediction layers beyond the stack are dropped.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "VantrelCommon/model/StringOrNumber.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"
#include "VantrelLLM/models/DeepseekV2.h"
#include "VantrelLLM/models/MultiLinear.h"

namespace VantrelLLM {

struct GLM4MoELiteConfiguration {
  std::string modelType;                         // "model_type"
  int vocabularySize = 0;                        // "vocab_size"
  int hiddenSize = 0;                            // "hidden_size"
  int intermediateSize = 0;                      // "intermediate_size"
  int moeIntermediateSize = 0;                   // "moe_intermediate_size"
  int hiddenLayers = 0;                          // "num_hidden_layers"
  int attentionHeads = 0;                        // "num_attention_heads"
  int kvHeads = 0;                               // "num_key_value_heads": the kvHeads list only
  std::optional<int> nSharedExperts;             // "n_shared_experts"
  std::optional<int> nRoutedExperts;             // "n_routed_experts"
  float routedScalingFactor = 1;                 // "routed_scaling_factor"
  int kvLoraRank = 0;                            // "kv_lora_rank"
  std::optional<int> qLoraRank;                  // "q_lora_rank"
  int qkRopeHeadDim = 0;                         // "qk_rope_head_dim"
  int qkNopeHeadDim = 0;                         // "qk_nope_head_dim"
  int vHeadDim = 0;                              // "v_head_dim"
  std::string topkMethod = "noaux_tc";           // "topk_method"
  std::string scoringFunc = "sigmoid";           // "scoring_func": always the sigmoid
  bool normTopkProb = false;                     // "norm_topk_prob"
  int nGroup = 1;                                // "n_group"
  int topkGroup = 1;                             // "topk_group"
  int numExpertsPerTok = 1;                      // "num_experts_per_tok"
  int moeLayerFreq = 1;                          // "moe_layer_freq"
  int firstKDenseReplace = 0;                    // "first_k_dense_replace"
  int maxPositionEmbeddings = 0;                 // "max_position_embeddings"
  float rmsNormEps = 1e-6f;                      // "rms_norm_eps"
  float ropeTheta = 10000;                       // "rope_theta"
  std::optional<StringOrNumberMap> ropeScaling;  // "rope_scaling"
  bool ropeTraditional = true;                   // "rope_traditional"
  bool attentionBias = false;                    // "attention_bias"
  float attentionDropout = 0;                    // "attention_dropout": carried
  float partialRotaryFactor = 1;                 // "partial_rotary_factor": carried
  bool tieWordEmbeddings = false;                // "tie_word_embeddings": lm_head always its own
  int numNextnPredictLayers = 1;                 // "num_nextn_predict_layers"

  bool isMoELayer(int layer) const;
  GroupedRouting routing() const;
  LatentAttentionShape attentionShape() const;
  DecoderLayout layout() const;
  void checkConstructionLimits() const;

  static const ConfigurationKeys<GLM4MoELiteConfiguration>& keys();
  static GLM4MoELiteConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "GLM4MoELiteConfiguration";
  void encode(json::Encoder& encoder) const;
};

class GLM4MoELiteAttention : public DeepseekV2Attention {
 public:
  explicit GLM4MoELiteAttention(const LatentAttentionShape& shape);
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) override;

  std::shared_ptr<MultiLinear> embedQ;      // "embed_q" [heads, rank, nope]
  std::shared_ptr<MultiLinear> unembedOut;  // "unembed_out" [heads, v, rank]
};

class GLM4MoELiteModel : public DenseDecoderModel {
 public:
  using DenseDecoderModel::sanitize;

  explicit GLM4MoELiteModel(const GLM4MoELiteConfiguration& configuration);
  // The prediction layers beyond the stack dropped, per-expert tensors stacked under
  // "mlp.switch_mlp", each "self_attn.kv_b_proj" split into "embed_q" and "unembed_out"
  // (dequantized and re-quantized with the same group size and bits when it is quantized).
  // "kv_b_proj.scales" without "kv_b_proj.biases", or a "kv_b_proj" of another shape, is
  // nn::UpdateError.
  Weights sanitize(Weights weights) override;
  std::optional<ToolCallFormat> toolCallFormat() const override;

  GLM4MoELiteConfiguration configuration;
};

}  // namespace VantrelLLM
