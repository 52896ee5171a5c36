#pragma once

// GLM4MoE (model type "glm4_moe"): the pre-norm RMS decoder with separate, optionally biased
// query, key and value projections, optional per-head query and key norms and a rotary
// embedding over the leading "partial_rotary_factor" of each head; the first
// "first_k_dense_replace" layers keep a dense gated MLP, the others route each token to
// "num_experts_per_tok" experts: a bare router matrix scored by a sigmoid (or softmax), a score
// correction that only steers the choice, the groups with the weakest two-expert sums cleared,
// weights from the uncorrected scores (renormalized with "norm_topk_prob", times
// "routed_scaling_factor"), plus shared experts.

#include <optional>
#include <string>
#include <string_view>

#include "VantrelCommon/kernels/GroupedRouting.h"
#include "VantrelCommon/kernels/SwitchLayers.h"
#include "VantrelCommon/model/StringOrNumber.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

struct GLM4MoEConfiguration {
  std::string modelType;                         // "model_type"
  int vocabularySize = 0;                        // "vocab_size"
  int hiddenSize = 0;                            // "hidden_size"
  int intermediateSize = 0;                      // "intermediate_size": of the dense MLPs
  int maxPositionEmbeddings = 0;                 // "max_position_embeddings"
  int moeIntermediateSize = 0;                   // "moe_intermediate_size": of one expert
  bool normTopkProb = false;                     // "norm_topk_prob"
  int attentionHeads = 0;                        // "num_attention_heads"
  int nGroup = 0;                                // "n_group"
  int headDimensions = 0;                        // "head_dim"; below 1: hidden / heads
  int topkGroup = 0;                             // "topk_group"
  std::optional<int> nSharedExperts;             // "n_shared_experts"
  std::optional<int> nRoutedExperts;             // "n_routed_experts"; absent: all dense
  float routedScalingFactor = 0;                 // "routed_scaling_factor"
  int numExpertsPerTok = 0;                      // "num_experts_per_tok"
  int firstKDenseReplace = 0;                    // "first_k_dense_replace"
  int hiddenLayers = 0;                          // "num_hidden_layers"
  int kvHeads = 0;                               // "num_key_value_heads"
  float rmsNormEps = 0;                          // "rms_norm_eps"
  float ropeTheta = 0;                           // "rope_theta"
  std::optional<StringOrNumberMap> ropeScaling;  // "rope_scaling"
  bool useQkNorm = false;                        // "use_qk_norm"
  bool tieWordEmbeddings = false;                // "tie_word_embeddings"
  bool attentionBias = false;                    // "attention_bias"
  float partialRotaryFactor = 0;                 // "partial_rotary_factor"
  std::string scoringFunc = "sigmoid";           // "scoring_func": else softmax
  std::string topkMethod = "noaux_tc";           // "topk_method": the only one served

  int headDim() const;
  bool isExpertLayer(int layer) const;
  DecoderLayout layout() const;
  VantrelCommon::GroupedRouting routing() const;
  // The layout's limits, the partial rotation, and for expert layers the routing, the expert
  // widths and "topk_method" "noaux_tc".
  void checkConstructionLimits() const;

  static const ConfigurationKeys<GLM4MoEConfiguration>& keys();
  static GLM4MoEConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "GLM4MoEConfiguration";
  void encode(json::Encoder& encoder) const;
};

// The router: x [..., H] -> (expert indices [..., k] uint32, weights [..., k] float32); sigmoid
// (or softmax) scores of the product in float32, the correction bias for the choice only.
class GLM4MoEGate : public nn::Module {
 public:
  GLM4MoEGate(int hiddenSize, int experts, VantrelCommon::GroupedRouting routing,
              bool sigmoidScores);
  std::pair<mx::array, mx::array> operator()(const mx::array& x) const;

  VantrelCommon::GroupedRouting routing;
  bool sigmoidScores;
  mx::array weight;                // "weight" [E, H] float32
  mx::array eScoreCorrectionBias;  // "e_score_correction_bias" [E] float32
};

// x [..., H] -> [..., H]: the routed experts' weighted sum plus the shared experts (when
// sharedExperts >= 1), each expertWidth wide.
class GLM4MoEBlock : public DecoderMLP {
 public:
  GLM4MoEBlock(int hiddenSize, int expertWidth, int experts, int sharedExperts,
               VantrelCommon::GroupedRouting routing, bool sigmoidScores);
  mx::array operator()(const mx::array& x) override;

  std::shared_ptr<GLM4MoEGate> router;                  // "gate"
  std::shared_ptr<VantrelCommon::SwitchGLU> switchMLP;  // "switch_mlp" [E, I, H] ...
  std::shared_ptr<DecoderMLP> sharedExperts;            // "shared_experts", when any
};

class GLM4MoEModel : public DenseDecoderModel {
 public:
  using DenseDecoderModel::sanitize;

  explicit GLM4MoEModel(const GLM4MoEConfiguration& configuration);

  // The head dropped when tied; per-expert "mlp.experts.<e>.gate_proj/down_proj/up_proj"
  // tensors (weight, scales, biases) stacked under "mlp.switch_mlp"; every tensor of the layer
  // after the last ("model.layers.<num_hidden_layers>.", the next-token prediction layer of
  // the published checkpoints) dropped.
  Weights sanitize(Weights weights) override;
  std::optional<ToolCallFormat> toolCallFormat() const override;

  GLM4MoEConfiguration configuration;
};

}  // namespace VantrelLLM
