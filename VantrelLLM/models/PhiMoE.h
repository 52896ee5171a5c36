#pragma once

// PhiMoE (model type "phimoe"): the Mixtral-shaped expert decoder with layer norms (scale and
// bias) in place of RMS norms, biased attention projections and output head, the long-context
// rotary embedding (short factors within the original context, long ones beyond) and a router
// that takes the k largest logits weighted by their softmax, on the partition route for every
// call. Every key but "rope_scaling" and "sliding_window" is required; with "sliding_window"
// every block attends through it.

#include <optional>
#include <string>
#include <string_view>

#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/SparseMoeBlock.h"
#include "VantrelLLM/models/Phi3.h"

namespace VantrelLLM {

struct PhiMoEConfiguration {
  std::string modelType = "phimoe";                        // "model_type"
  int vocabularySize = 32064;                              // "vocab_size"
  int hiddenSize = 4096;                                   // "hidden_size"
  int intermediateSize = 6400;                             // "intermediate_size": of one expert
  int hiddenLayers = 32;                                   // "num_hidden_layers"
  int attentionHeads = 32;                                 // "num_attention_heads"
  int kvHeads = 8;                                         // "num_key_value_heads"
  int maxPositionEmbeddings = 131072;                      // "max_position_embeddings"
  int originalMaxPositionEmbeddings = 4096;                // "original_max_position_embeddings"
  float rmsNormEps = 1e-6f;                                // "rms_norm_eps": of the layer norms
  std::optional<RopeScalingWithFactorArrays> ropeScaling;  // "rope_scaling"
  int numLocalExperts = 16;                                // "num_local_experts"
  int numExpertsPerToken = 2;                              // "num_experts_per_tok"
  float ropeTheta = 10000;                                 // "rope_theta"
  std::optional<int> slidingWindow;                        // "sliding_window": every block

  int headDim() const;  // hidden / heads (0 without heads)
  // SuScaledRoPE over the head with the factor lists of "rope_scaling" ([1] for a missing one)
  // and its "long_mscale".
  std::shared_ptr<nn::RoPELayer> makeRope() const;
  DecoderLayout layout() const;
  // The layout's limits (an even head width among them) and the routing.
  void checkConstructionLimits() const;

  static const ConfigurationKeys<PhiMoEConfiguration>& keys();
  static PhiMoEConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "PhiMoEConfiguration";
  void encode(json::Encoder& encoder) const;
};

// "self_attn", "block_sparse_moe", "input_layernorm" and "post_attention_layernorm" (layer
// norms with bias).
class PhiMoEDecoderLayer : public SparseMoeDecoderBlock {
 public:
  explicit PhiMoEDecoderLayer(const PhiMoEConfiguration& configuration);
  mx::array operator()(const mx::array& h, const AttentionMaskMode& mask, KVCache* cache) override;

  std::shared_ptr<nn::LayerNorm> inputNorm;          // "input_layernorm" [H]
  std::shared_ptr<nn::LayerNorm> postAttentionNorm;  // "post_attention_layernorm" [H]
};

class PhiMoEModel : public DenseDecoderModel {
 public:
  using DenseDecoderModel::sanitize;

  explicit PhiMoEModel(const PhiMoEConfiguration& configuration);

  // Per-expert "block_sparse_moe.experts.<e>.w1/w2/w3" tensors (weight, scales, biases) stacked
  // into "switch_mlp.gate_proj/down_proj/up_proj"; the head and its bias stay.
  Weights sanitize(Weights weights) override;

  PhiMoEConfiguration configuration;
};

}  // namespace VantrelLLM
