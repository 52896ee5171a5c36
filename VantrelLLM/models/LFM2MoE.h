#pragma once

// LFM2MoE (model type "lfm2_moe"): LFM2's attention and short-convolution layers, whose
// convolutions also zero the padded positions of a left-padded batch, with a sparse expert block
// as the feed-forward layer from "num_dense_layers" on: sigmoid router scores, the k best after
// an optional selection bias, weighted by their unbiased scores (renormalised with
// "norm_topk_prob") times "routed_scaling_factor", through the gathered expert product.
// Without "full_attn_idxs" and "layer_types" every layer is a convolution.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/kernels/SwitchLayers.h"
#include "VantrelLLM/models/LFM2.h"

namespace VantrelLLM {

struct LFM2MoEConfiguration {
  std::string modelType;                               // "model_type"
  int vocabularySize = 0;                              // "vocab_size"
  int hiddenSize = 0;                                  // "hidden_size"
  int intermediateSize = 0;                            // "intermediate_size": the dense layers
  int moeIntermediateSize = 0;                         // "moe_intermediate_size": one expert
  int hiddenLayers = 0;                                // "num_hidden_layers"
  int numExperts = 0;                                  // "num_experts"
  int numExpertsPerToken = 0;                          // "num_experts_per_tok"
  bool normTopkProb = false;                           // "norm_topk_prob"
  int attentionHeads = 0;                              // "num_attention_heads"
  int kvHeads = 0;                                     // "num_key_value_heads"
  int maxPositionEmbeddings = 0;                       // "max_position_embeddings": stored only
  bool useExpertBias = false;                          // "use_expert_bias"
  int numDenseLayers = 0;                              // "num_dense_layers"
  float normEps = 0;                                   // "norm_eps"
  bool convBias = false;                               // "conv_bias"
  int convLCache = 0;                                  // "conv_L_cache"
  float ropeTheta = 1000000;                           // "rope_theta"
  float routedScalingFactor = 1.0f;                    // "routed_scaling_factor"
  std::optional<StringOrNumberMap> ropeParameters;     // "rope_parameters"
  std::optional<std::vector<int>> fullAttnIdxsKey;     // "full_attn_idxs"
  std::optional<std::vector<std::string>> layerTypes;  // "layer_types"

  // "full_attn_idxs"; else the "full_attention" entries of "layer_types"; else none.
  std::vector<int> fullAttnIdxs() const;
  int headDimensions() const { return attentionHeads > 0 ? hiddenSize / attentionHeads : 0; }
  bool usesDenseFeedForward(int layer) const { return layer < numDenseLayers; }
  DecoderLayout layout() const;
  void checkConstructionLimits() const;

  static const ConfigurationKeys<LFM2MoEConfiguration>& keys();
  // A numeric "rope_theta" inside "rope_parameters" replaces the top-level one.
  static LFM2MoEConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "LFM2MoEConfiguration";
  void encode(json::Encoder& encoder) const;
};

// x [B, L, H] -> [B, L, H].
class Lfm2MoeSparseMoeBlock : public nn::UnaryLayer {
 public:
  explicit Lfm2MoeSparseMoeBlock(const LFM2MoEConfiguration& configuration);
  mx::array operator()(const mx::array& x) override;
  // (indices [B, L, k] uint32, weights [B, L, k] float32) of the router's logits.
  std::pair<mx::array, mx::array> route(const mx::array& x) const;

  int numExperts;
  int topK;
  bool normTopKProb;
  float routedScalingFactor;
  std::shared_ptr<nn::Linear> gate;      // "gate" H -> E
  std::shared_ptr<SwitchGLU> switchMLP;  // "switch_mlp": gate_proj, up_proj [E, I, H],
                                         // down_proj [E, H, I]
  std::optional<mx::array> expertBias;   // "expert_bias" [E] float32, with use_expert_bias
};

class LFM2MoEModel : public LFM2FamilyModel {
 public:
  explicit LFM2MoEModel(const LFM2MoEConfiguration& configuration);
  // The convolution weights transposed, "w1/w2/w3.weight" renamed gate_proj, down_proj and
  // up_proj, each expert layer's per-expert weights stacked under "feed_forward.switch_mlp" (a
  // missing expert is nn::UpdateError naming its key), the tied head's "lm_head" dropped.
  Weights sanitize(Weights weights) override;

  LFM2MoEConfiguration configuration;
};

}  // namespace VantrelLLM
