#pragma once

// MiMoV2Flash (model type "mimo_v2_flash"): a decoder interleaving sliding-window and full
// attention layers ("hybrid_layer_pattern" 1 and 0), each kind with its own head counts, query
// and value head sizes, rotary base and optional learned sink logits ("attention_sink_bias"),
// a rotary embedding over the leading "partial_rotary_factor" of each head, values scaled by
// "attention_value_scale", a sliding window of "sliding_window_size" earlier positions and the
// query itself, as transformers reads both after the reference server; dense SwiGLU layers
// and expert layers ("moe_layer_freq" 1) routed by a sigmoid gate whose correction bias only
// steers the choice within the best groups, weighted by the uncorrected scores, plus shared
// experts. The published checkpoints are FP8 with 128 × 128 block scales.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/kernels/GroupedRouting.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"
#include "VantrelLLM/models/GLM4MoE.h"

namespace VantrelLLM {

struct MiMoV2FlashConfiguration {
  std::string modelType;                     // "model_type"
  int numExpertsPerTok = 0;                  // "num_experts_per_tok"
  std::vector<int> hybridLayerPattern;       // "hybrid_layer_pattern": 1 slides
  std::vector<int> moeLayerFreq;             // "moe_layer_freq": 1 routes to experts
  bool addSwaAttentionSinkBias = false;      // "add_swa_attention_sink_bias"
  bool addFullAttentionSinkBias = false;     // "add_full_attention_sink_bias"
  int slidingWindowSize = 0;                 // "sliding_window_size": earlier positions seen
  int vocabularySize = 0;                    // "vocab_size"
  int hiddenSize = 0;                        // "hidden_size"
  int intermediateSize = 0;                  // "intermediate_size": of the dense MLPs
  int moeIntermediateSize = 0;               // "moe_intermediate_size": of one expert
  int hiddenLayers = 0;                      // "num_hidden_layers"
  int attentionHeads = 0;                    // "num_attention_heads"
  int kvHeads = 0;                           // "num_key_value_heads"
  std::optional<int> nSharedExperts;         // "n_shared_experts"
  std::optional<int> nRoutedExperts;         // "n_routed_experts"
  std::optional<float> routedScalingFactor;  // "routed_scaling_factor": absent 1
  std::string topkMethod;                    // "topk_method": "noaux_tc" only
  std::string scoringFunc;                   // "scoring_func": carried, always sigmoid
  bool normTopkProb = false;                 // "norm_topk_prob"
  int nGroup = 0;                            // "n_group"
  int topkGroup = 0;                         // "topk_group"
  int maxPositionEmbeddings = 0;             // "max_position_embeddings"
  float layernormEpsilon = 0;                // "layernorm_epsilon"
  float ropeTheta = 0;                       // "rope_theta"
  float swaRopeTheta = 0;                    // "swa_rope_theta"
  int swaAttentionHeads = 0;                 // "swa_num_attention_heads"
  int swaKvHeads = 0;                        // "swa_num_key_value_heads"
  int headDim = 0;                           // "head_dim"
  int vHeadDim = 0;                          // "v_head_dim"
  int swaHeadDim = 0;                        // "swa_head_dim"
  int swaVHeadDim = 0;                       // "swa_v_head_dim"
  float partialRotaryFactor = 0;             // "partial_rotary_factor"
  // "attention_value_scale": absent 0.707 (sqrt(4096 / (64 · 128)) of the published shape),
  // null 1, as transformers reads it.
  float attentionValueScale = 0.707f;

  bool isSlidingLayer(int layer) const;
  bool isExpertLayer(int layer) const;
  // The layout of one attention kind (head counts, head size, rotary layer); the full kind's
  // also carries the sliding layers and the window of sliding_window_size + 1 positions.
  DecoderLayout layout(bool sliding = false) const;
  VantrelCommon::GroupedRouting routing() const;
  // Both kinds' layouts, the partial rotation, the window, a finite value scale, the per-layer
  // lists' lengths, and for expert layers the expert count, routing and "topk_method".
  void checkConstructionLimits() const;

  static const ConfigurationKeys<MiMoV2FlashConfiguration>& keys();
  static MiMoV2FlashConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "MiMoV2FlashConfiguration";
  void encode(json::Encoder& encoder) const;
};

// Attention of one layer kind: keys of head size d, values of head size dv, optional sinks.
class MiMoV2FlashAttention : public DecoderAttention {
 public:
  MiMoV2FlashAttention(const MiMoV2FlashConfiguration& configuration, bool sliding);
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) override;
  // A layer without sinks never reads "attention_sink_bias", so a checkpoint may omit it.
  void updateMissing(const std::string& parameter, nn::Verify verify, const nn::KeyPath& path,
                     const nn::KeyPath& modulePath) override;

  bool isSlidingWindow;
  bool hasSinks;
  int vHeadDim;
  float valueScale;
  mx::array attentionSinkBias;  // "attention_sink_bias" [nH] float32, ones until loaded
};

// The expert block: GLM4MoE's, with sigmoid scores.
using MiMoV2FlashMoE = GLM4MoEBlock;

class MiMoV2FlashModel : public DenseDecoderModel {
 public:
  using DenseDecoderModel::sanitize;

  explicit MiMoV2FlashModel(const MiMoV2FlashConfiguration& configuration);

  // "model.mtp…" tensors dropped; FP8 weights with their 128 × 128 block scales
  // ("…weight_scale_inv") decoded and scaled into bfloat16 (a scale or weight that is not
  // two-dimensional, or a grid not covering its weight, is nn::UpdateError naming the weight);
  // per-expert "mlp.experts.<e>.gate_proj/down_proj/up_proj" stacked under "mlp.switch_mlp".
  Weights sanitize(Weights weights) override;

  // The first layer of each kind, whose cache gives that kind's mask.
  int swaIdx() const;
  int gaIdx() const;

  MiMoV2FlashConfiguration configuration;
};

}  // namespace VantrelLLM
