#pragma once

// Qwen3MoE (model type "qwen3_moe"): the Qwen3 decoder (per-head query and key norms, no
// biases unless "attention_bias") whose feed-forward layer is, in the layers that
// "decoder_sparse_step" and "mlp_only_layers" leave sparse, a routed expert block: softmax over
// all experts, the k most probable kept (renormalized with "norm_topk_prob"); a dense gated MLP
// elsewhere. The rotary embedding comes from the scaling factory with the validated
// "rope_scaling"; with "use_sliding_window" every block attends through "sliding_window".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/load/ModelConfigurationValidating.h"
#include "VantrelCommon/model/StringOrNumber.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

struct Qwen3MoEConfiguration : ModelConfigurationValidating {
  std::string modelType = "qwen3_moe";           // "model_type"
  int hiddenSize = 0;                            // "hidden_size"
  int hiddenLayers = 0;                          // "num_hidden_layers"
  int intermediateSize = 0;                      // "intermediate_size": of the dense MLPs
  int attentionHeads = 0;                        // "num_attention_heads"
  int numExperts = 0;                            // "num_experts"
  int numExpertsPerToken = 0;                    // "num_experts_per_tok"
  int decoderSparseStep = 0;                     // "decoder_sparse_step"
  std::vector<int> mlpOnlyLayers;                // "mlp_only_layers"
  int moeIntermediateSize = 0;                   // "moe_intermediate_size": of one expert
  float rmsNormEps = 0;                          // "rms_norm_eps"
  int vocabularySize = 0;                        // "vocab_size"
  int kvHeads = 0;                               // "num_key_value_heads"
  int headDim = 0;                               // "head_dim"
  float ropeTheta = 1000000;                     // "rope_theta"
  bool tieWordEmbeddings = false;                // "tie_word_embeddings"
  int maxPositionEmbeddings = 32768;             // "max_position_embeddings"
  bool normTopkProb = false;                     // "norm_topk_prob"
  std::optional<StringOrNumberMap> ropeScaling;  // "rope_scaling"
  bool attentionBias = false;                    // "attention_bias"
  bool useSlidingWindow = false;                 // "use_sliding_window"
  int slidingWindow = 4096;                      // "sliding_window"

  // The rotary scaling against the default set, context "Qwen3MoEConfiguration.rope_scaling".
  void validateModelConfiguration() const override;
  // Layer i is sparse when it is not in mlp_only_layers, there are experts and i + 1 is a
  // multiple of decoder_sparse_step.
  bool isSparseLayer(int layer) const;
  DecoderLayout layout() const;
  // The layout's limits, decoder_sparse_step >= 1 whenever a layer could be sparse, and the
  // routing of the sparse layers.
  void checkConstructionLimits() const;

  static const ConfigurationKeys<Qwen3MoEConfiguration>& keys();
  static Qwen3MoEConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "Qwen3MoEConfiguration";
  void encode(json::Encoder& encoder) const;
};

class Qwen3MoEModel : public DenseDecoderModel {
 public:
  using DenseDecoderModel::sanitize;

  explicit Qwen3MoEModel(const Qwen3MoEConfiguration& configuration);

  // The head dropped when tied; per-expert "mlp.experts.<e>.up_proj/down_proj/gate_proj"
  // tensors (weight, scales, biases) stacked under "mlp.switch_mlp" with the same names.
  Weights sanitize(Weights weights) override;
  // QwenReasoningProtocol::qwen3.
  std::optional<ReasoningConfig> reasoningConfig() const override;

  Qwen3MoEConfiguration configuration;
};

}  // namespace VantrelLLM
