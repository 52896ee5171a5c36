#pragma once

// DeepseekV3 (model type "deepseek_v3"): the latent attention of DeepseekV2, always with the
// low-rank query path and latent norms of epsilon 1e-5, and a sigmoid router: a per-expert
// correction bias is added to the scores for the choice only, the groups of experts ranked by
// the sum of their two best biased scores, the weakest cleared, the k best chosen; the weights
// are the chosen experts' unbiased scores, renormalised with "norm_topk_prob", times
// "routed_scaling_factor". The routed experts clip their SiLU to ±100. Checkpoints may hold
// FP8 weights with 128 × 128 block scales, and layers beyond the decoder stack (the
// multi-token-prediction layer), which are dropped.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "VantrelCommon/kernels/GroupedRouting.h"
#include "VantrelCommon/kernels/SwitchLayers.h"
#include "VantrelCommon/model/StringOrNumber.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"
#include "VantrelLLM/models/DeepseekV2.h"

namespace VantrelLLM {

struct DeepseekV3Configuration {
  int vocabSize = 0;                             // "vocab_size"
  int hiddenSize = 0;                            // "hidden_size"
  int intermediateSize = 0;                      // "intermediate_size"
  int moeIntermediateSize = 0;                   // "moe_intermediate_size"
  int numHiddenLayers = 0;                       // "num_hidden_layers"
  int numAttentionHeads = 0;                     // "num_attention_heads"
  int numKeyValueHeads = 0;                      // "num_key_value_heads"
  std::optional<int> nSharedExperts;             // "n_shared_experts"
  std::optional<int> nRoutedExperts;             // "n_routed_experts"
  float routedScalingFactor = 1.0f;              // "routed_scaling_factor"
  int kvLoraRank = 0;                            // "kv_lora_rank"
  int qLoraRank = 0;                             // "q_lora_rank"
  int qkRopeHeadDim = 0;                         // "qk_rope_head_dim"
  int vHeadDim = 0;                              // "v_head_dim"
  int qkNopeHeadDim = 0;                         // "qk_nope_head_dim"
  bool normTopkProb = false;                     // "norm_topk_prob"
  std::optional<int> nGroup;                     // "n_group"
  std::optional<int> topkGroup;                  // "topk_group"
  std::optional<int> numExpertsPerTok;           // "num_experts_per_tok"
  int moeLayerFreq = 1;                          // "moe_layer_freq"
  int firstKDenseReplace = 0;                    // "first_k_dense_replace"
  int maxPositionEmbeddings = 0;                 // "max_position_embeddings"
  float rmsNormEps = 1e-6f;                      // "rms_norm_eps"
  float ropeTheta = 10000;                       // "rope_theta"
  std::optional<StringOrNumberMap> ropeScaling;  // "rope_scaling"
  bool attentionBias = false;                    // "attention_bias"

  bool isMoELayer(int layer) const;
  GroupedRouting routing() const;
  LatentAttentionShape attentionShape() const;
  DecoderLayout layout() const;
  void checkConstructionLimits() const;

  static const ConfigurationKeys<DeepseekV3Configuration>& keys();
  static DeepseekV3Configuration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "DeepseekV3Configuration";
  void encode(json::Encoder& encoder) const;
};

// x × sigmoid(x) clipped to [-100, 100].
mx::array clippedSilu(const mx::array& x);

// Sigmoid scores in float32, the correction bias for the choice, grouped top-k.
class DeepseekV3MoEGate : public nn::Module {
 public:
  // normalizesOneExpert: with renormalisation and k = 1 the one weight becomes 1 (before the
  // scaling factor), as the sum divides it; otherwise k = 1 is never renormalised.
  DeepseekV3MoEGate(int hiddenSize, int experts, GroupedRouting routing, bool normalizesOneExpert);
  // x [..., H] -> (indices [..., k] uint32, weights [..., k] float32).
  std::pair<mx::array, mx::array> operator()(const mx::array& x) const;

  GroupedRouting routing;
  bool normalizesOneExpert;
  mx::array weight;                // [E, H] float32
  mx::array eScoreCorrectionBias;  // "e_score_correction_bias" [E] float32
};

// The routed experts ("switch_mlp", with the given activation) weighted by the gate, plus the
// shared experts when sharedExperts >= 1.
class DeepseekV3MoE : public DecoderMLP {
 public:
  DeepseekV3MoE(int hiddenSize, int expertWidth, int experts, int sharedExperts,
                GroupedRouting routing, bool normalizesOneExpert, SwitchActivation activation);
  mx::array operator()(const mx::array& x) override;

  std::shared_ptr<DeepseekV3MoEGate> router;  // "gate"
  std::shared_ptr<SwitchGLU> switchMLP;       // "switch_mlp"
  std::shared_ptr<DecoderMLP> sharedExperts;  // "shared_experts", when configured
};

class DeepseekV3Model : public DenseDecoderModel {
 public:
  using DenseDecoderModel::sanitize;

  explicit DeepseekV3Model(const DeepseekV3Configuration& configuration);
  // Entries of layers at or beyond num_hidden_layers dropped, FP8 weights folded with their
  // scales (foldFP8Weights), per-expert tensors stacked under "mlp.switch_mlp", rotary inverse
  // frequencies dropped.
  Weights sanitize(Weights weights) override;

  DeepseekV3Configuration configuration;
};

// The layer index of a "model.layers.<n>…" key, if the key names one.
std::optional<long long> checkpointLayerOf(const std::string& key);
// Whether key names a layer at or beyond layers: "model.layers.<n>…" with n >= layers.
bool namesLayerBeyond(const std::string& key, int layers);

}  // namespace VantrelLLM
