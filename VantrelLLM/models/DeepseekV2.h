#pragma once

// DeepseekV2 (model type "deepseek_v2"): a decoder with multi-head latent attention (keys and
// values expanded per head from a low-rank latent vector, plus one small rotary key shared by
// all heads) and, from "first_k_dense_replace" on every "moe_layer_freq"-th layer, a mixture of
// experts: softmax router scores, the k best experts (over all of them, or with
// "group_limited_greedy" only within the "topk_group" groups of the highest maxima), weighted by
// their probabilities times "routed_scaling_factor" without renormalisation, plus optional
// shared experts. The caches hold the expanded per-head keys [B, H, T, nope + rope] and values
// [B, H, T, v]. DeepseekV3 and GLM4MoELite build on the attention and routing pieces here.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "VantrelCommon/kernels/GroupedRouting.h"
#include "VantrelCommon/kernels/SwitchLayers.h"
#include "VantrelCommon/model/StringOrNumber.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

struct DeepseekV2Configuration {
  int vocabSize = 102400;                        // "vocab_size"
  int hiddenSize = 4096;                         // "hidden_size"
  int intermediateSize = 11008;                  // "intermediate_size"
  int moeIntermediateSize = 1407;                // "moe_intermediate_size"
  int numHiddenLayers = 30;                      // "num_hidden_layers"
  int numAttentionHeads = 32;                    // "num_attention_heads"
  int numKeyValueHeads = 32;                     // "num_key_value_heads"
  std::optional<int> nSharedExperts;             // "n_shared_experts"
  std::optional<int> nRoutedExperts;             // "n_routed_experts"
  float routedScalingFactor = 1.0f;              // "routed_scaling_factor"
  int kvLoraRank = 512;                          // "kv_lora_rank"
  std::optional<int> qLoraRank;                  // "q_lora_rank": below 1 counts as absent
  int qkRopeHeadDim = 64;                        // "qk_rope_head_dim"
  int vHeadDim = 128;                            // "v_head_dim"
  int qkNopeHeadDim = 128;                       // "qk_nope_head_dim"
  std::string topkMethod = "greedy";             // "topk_method"
  std::optional<int> nGroup;                     // "n_group"
  std::optional<int> topkGroup;                  // "topk_group"
  std::optional<int> numExpertsPerTok;           // "num_experts_per_tok"
  int moeLayerFreq = 1;                          // "moe_layer_freq"
  int firstKDenseReplace = 0;                    // "first_k_dense_replace"
  int maxPositionEmbeddings = 2048;              // "max_position_embeddings"
  float rmsNormEps = 1e-6f;                      // "rms_norm_eps"
  float ropeTheta = 10000;                       // "rope_theta"
  std::optional<StringOrNumberMap> ropeScaling;  // "rope_scaling"
  bool attentionBias = false;                    // "attention_bias"

  bool isMoELayer(int layer) const;
  GroupedRouting routing() const;
  DecoderLayout layout() const;
  void checkConstructionLimits() const;

  static const ConfigurationKeys<DeepseekV2Configuration>& keys();
  static DeepseekV2Configuration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "DeepseekV2Configuration";
  void encode(json::Encoder& encoder) const;
};

// The shape of one latent attention layer, as each architecture reads it from its keys.
struct LatentAttentionShape {
  int hiddenSize = 0;
  int heads = 0;
  std::optional<int> qLoraRank;  // the low-rank query path when given
  int qkNopeHeadDim = 0;
  int qkRopeHeadDim = 0;
  int vHeadDim = 0;
  int kvLoraRank = 0;
  bool attentionBias = false;
  float latentNormEps = 1e-6f;  // of "q_a_layernorm" and "kv_a_layernorm"
  float ropeTheta = 10000;
  int maxPositionEmbeddings = 2048;
  bool ropeTraditional = true;
  std::optional<StringOrNumberMap> ropeScaling;

  int qHeadDim() const { return qkNopeHeadDim + qkRopeHeadDim; }
  // Refuses widths and ranks below 1, an odd rotary width and sizes out of range.
  void check(const std::string& context) const;
};

// qHeadDim^-0.5, times s² with s = 0.1 × mscale_all_dim × ln(factor) + 1 when the scaling holds a
// non-zero "mscale_all_dim" and a "factor" above 1.
float latentAttentionScale(int qHeadDim, const std::optional<StringOrNumberMap>& ropeScaling);

// The latent attention with per-head keys and values expanded before the cache.
class DeepseekV2Attention : public DecoderAttention {
 public:
  explicit DeepseekV2Attention(const LatentAttentionShape& shape);
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) override;

  LatentAttentionShape shape;
  std::shared_ptr<nn::Linear> qProj;           // "q_proj" H -> heads × qHead, or
  std::shared_ptr<nn::Linear> qAProj;          // "q_a_proj" H -> qLoraRank
  std::shared_ptr<nn::RMSNorm> qALayerNorm;    // "q_a_layernorm"
  std::shared_ptr<nn::Linear> qBProj;          // "q_b_proj" qLoraRank -> heads × qHead
  std::shared_ptr<nn::Linear> kvAProjWithMqa;  // "kv_a_proj_with_mqa" H -> rank + rope
  std::shared_ptr<nn::RMSNorm> kvALayerNorm;   // "kv_a_layernorm" [rank]
  std::shared_ptr<nn::Linear> kvBProj;         // "kv_b_proj" rank -> heads × (nope + v)
  std::shared_ptr<nn::Linear> oProj;           // "o_proj" heads × v -> H

 protected:
  // Without "kv_b_proj" when expandsKeys is false: for attention that keeps the latent.
  DeepseekV2Attention(const LatentAttentionShape& shape, bool expandsKeys);
  // The queries [B, heads, L, qHead] of x.
  mx::array queries(const mx::array& x);
  // The attention output [B, heads, L, v] back to [B, L, H].
  mx::array output(const mx::array& heads);
};

// Softmax scores in float32, the optional group clearing by group maxima, the k best experts.
class DeepseekV2MoEGate : public nn::Module {
 public:
  DeepseekV2MoEGate(int hiddenSize, int experts, GroupedRouting routing);
  // x [..., H] -> (indices [..., k] uint32, weights [..., k] float32).
  std::pair<mx::array, mx::array> operator()(const mx::array& x) const;

  GroupedRouting routing;
  mx::array weight;  // [E, H] float32
};

class DeepseekV2MoE : public DecoderMLP {
 public:
  explicit DeepseekV2MoE(const DeepseekV2Configuration& configuration);
  mx::array operator()(const mx::array& x) override;

  std::shared_ptr<DeepseekV2MoEGate> router;  // "gate"
  std::shared_ptr<SwitchGLU> switchMLP;       // "switch_mlp" [E, I, H], down [E, H, I]
  std::shared_ptr<DecoderMLP> sharedExperts;  // "shared_experts", when configured
};

class DeepseekV2Model : public DenseDecoderModel {
 public:
  using DenseDecoderModel::sanitize;

  explicit DeepseekV2Model(const DeepseekV2Configuration& configuration);
  // Per-expert "mlp.experts.<e>.<projection>" tensors (weight, scales, biases) stacked under
  // "mlp.switch_mlp"; rotary inverse frequencies dropped.
  Weights sanitize(Weights weights) override;

  DeepseekV2Configuration configuration;
};

// The mixture-of-experts layer rule of the latent-attention architectures.
bool isLatentMoELayer(int layer, bool hasExperts, int firstKDenseReplace, int moeLayerFreq);
// Refuses the expert settings no layer can be built from: experts below 1, the routing's check,
// an expert width below 1, a negative shared-expert count and sizes out of range.
void checkLatentExperts(int experts, const GroupedRouting& routing, int expertWidth,
                        int sharedExperts, int hiddenSize, const std::string& context);
// The checks every latent-attention configuration makes before its own: the "rope_scaling" map
// and its factor, and at least one key-value head.
void checkLatentRoPEAndHeads(const std::optional<StringOrNumberMap>& ropeScaling, int kvHeads,
                             const std::string& context);
// Whether any of the layers is a mixture-of-experts layer, after refusing a "moe_layer_freq"
// below 1; false without routed experts.
bool usesLatentExperts(const std::optional<int>& routedExperts, int layers, int firstKDenseReplace,
                       int moeLayerFreq, const std::string& context);
// The decoder layout of a latent-attention model: the attention's sizes and rotary embedding,
// cacheHeads heads of the rotary width in the cache, kvHeads key-value heads in every layer.
DecoderLayout latentDecoderLayout(const LatentAttentionShape& shape, int layers,
                                  int intermediateSize, int vocabularySize, float rmsNormEps,
                                  int kvHeads, int cacheHeads);

}  // namespace VantrelLLM
