#pragma once

// BailingMoe (model type "bailing_moe"): the pre-norm RMS decoder with one fused
// query-key-value projection ("attention.query_key_value"), optional per-head query and key
// norms, a rotary embedding over the leading "partial_rotary_factor" of each head, dense gated
// MLPs in the first "first_k_dense_replace" layers and routed experts after them: sigmoid
// scores plus a learned expert bias that only steers the choice, grouped routing that clears
// the groups with the weakest two-expert sums, weights from the unbiased scores (renormalized
// with "norm_topk_prob", times "routed_scaling_factor"), plus shared experts. The router
// always scores with a sigmoid, whatever "score_function" says.

#include <optional>
#include <string>
#include <string_view>

#include "VantrelCommon/kernels/GroupedRouting.h"
#include "VantrelCommon/kernels/SwitchLayers.h"
#include "VantrelCommon/model/StringOrNumber.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

struct BailingMoeConfiguration {
  std::string modelType;                               // "model_type"
  int hiddenSize = 0;                                  // "hidden_size"
  int intermediateSize = 0;                            // "intermediate_size": dense MLPs
  std::optional<int> maxPositionEmbeddings;            // "max_position_embeddings"
  int moeIntermediateSize = 0;                         // "moe_intermediate_size"
  int numExperts = 0;                                  // "num_experts"; below 1: all dense
  int numSharedExperts = 0;                            // "num_shared_experts"
  bool normTopkProb = false;                           // "norm_topk_prob"
  int attentionHeads = 0;                              // "num_attention_heads"
  int numExpertsPerToken = 0;                          // "num_experts_per_tok"
  int hiddenLayers = 0;                                // "num_hidden_layers"
  int kvHeads = 0;                                     // "num_key_value_heads"
  float rmsNormEps = 0;                                // "rms_norm_eps"
  float ropeTheta = 0;                                 // "rope_theta"
  int vocabularySize = 0;                              // "vocab_size"
  int firstKDenseReplace = 0;                          // "first_k_dense_replace"
  std::optional<StringOrNumberMap> ropeScaling;        // "rope_scaling"
  bool useBias = false;                                // "use_bias": dense, MLPs, experts
  bool useQKVBias = false;                             // "use_qkv_bias"
  bool useQKNorm = false;                              // "use_qk_norm"
  bool tieWordEmbeddings = false;                      // "tie_word_embeddings"
  float partialRotaryFactor = 0;                       // "partial_rotary_factor"
  bool moeRouterEnableExpertBias = false;              // "moe_router_enable_expert_bias"
  float routedScalingFactor = 0;                       // "routed_scaling_factor"
  std::string scoreFunction = "softmax";               // "score_function": kept, unused
  int nGroup = 0;                                      // "n_group"
  int topkGroup = 0;                                   // "topk_group"
  std::optional<int> moeSharedExpertIntermediateSize;  // "moe_shared_expert_intermediate_size"

  int headDim() const;  // hidden / heads (0 without heads)
  bool isExpertLayer(int layer) const;
  int sharedExpertWidth() const;
  DecoderLayout layout() const;
  VantrelCommon::GroupedRouting routing() const;
  // The layout's limits, the partial rotation, and for expert layers the routing and widths.
  void checkConstructionLimits() const;

  static const ConfigurationKeys<BailingMoeConfiguration>& keys();
  static BailingMoeConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "BailingMoeConfiguration";
  void encode(json::Encoder& encoder) const;
};

// q, k, v from one projection "query_key_value" H -> (Nq + 2 Nkv) D; output "dense".
class BailingMoeAttention : public DecoderAttention {
 public:
  explicit BailingMoeAttention(const DecoderLayout& layout, bool outputBias);
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) override;

  std::shared_ptr<nn::Linear> queryKeyValue;  // "query_key_value"
};

// The router: x [..., H] -> (expert indices [..., k] uint32, weights [..., k] float32).
class BailingMoeGate : public nn::Module {
 public:
  explicit BailingMoeGate(const BailingMoeConfiguration& configuration);
  std::pair<mx::array, mx::array> operator()(const mx::array& x) const;

  VantrelCommon::GroupedRouting routing;
  std::shared_ptr<nn::Linear> gateProj;  // "gate_proj" H -> E
  mx::array expertBias;                  // "expert_bias" [E] float32
};

class BailingMoeSparseMoeBlock : public DecoderMLP {
 public:
  explicit BailingMoeSparseMoeBlock(const BailingMoeConfiguration& configuration);
  mx::array operator()(const mx::array& x) override;

  std::shared_ptr<BailingMoeGate> router;               // "gate"
  std::shared_ptr<VantrelCommon::SwitchGLU> switchMLP;  // "switch_mlp" [E, I, H] ...
  std::shared_ptr<DecoderMLP> sharedExperts;            // "shared_experts", when any
};

// "attention", "mlp", "input_layernorm", "post_attention_layernorm".
class BailingMoeBlock : public DecoderBlock {
 public:
  BailingMoeBlock(const DecoderLayout& layout, const BailingMoeConfiguration& configuration,
                  int layer);
};

class BailingMoeModel : public DenseDecoderModel {
 public:
  using DenseDecoderModel::sanitize;

  explicit BailingMoeModel(const BailingMoeConfiguration& configuration);

  // The head dropped when tied; per-expert "mlp.experts.<e>.gate_proj/down_proj/up_proj"
  // tensors (weight, scales, biases) stacked under "mlp.switch_mlp".
  Weights sanitize(Weights weights) override;

  BailingMoeConfiguration configuration;
};

}  // namespace VantrelLLM
