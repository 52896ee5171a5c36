#pragma once

// PhiMoE (model type "phimoe"): the Mixtral-shaped expert decoder with layer norms (scale and
// bias) in place of RMS norms, biased attention projections and output head, the long-context
// rotary embedding (short factors and "short_mscale" within the original context, long ones
// beyond, the sequence read again when a cached call crosses it) and the sparsemixer
// router of the published checkpoints at inference. Every key but "rope_scaling",
// "sliding_window" and "router_jitter_noise" is required; with "sliding_window" every block
// attends through it.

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
  float routerJitterNoise = 0.01f;                         // "router_jitter_noise"

  int headDim() const;  // hidden / heads (0 without heads)
  // SuScaledRoPE over the head with the factor lists of "rope_scaling" ([1] for a missing one)
  // and its "short_mscale" and "long_mscale" ("attention_factor" for a side without its own).
  std::shared_ptr<nn::RoPELayer> makeRope() const;
  DecoderLayout layout() const;
  // The layout's limits (an even head width among them), the context lengths and the routing:
  // two experts per token, a finite router_jitter_noise of at least 0.
  void checkConstructionLimits() const;

  static const ConfigurationKeys<PhiMoEConfiguration>& keys();
  static PhiMoEConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "PhiMoEConfiguration";
  void encode(json::Encoder& encoder) const;
};

// sparsemixer as the checkpoints are served: the expert of the largest router logit, then the
// largest of the others, each weighted by the softmax over the logits s whose distance below
// that pick's logit m, (m - s) / max(|s|, m), is at most 2 × router_jitter_noise (the first
// pick left out of the second softmax). The router and experts are SparseMoeBlock's.
class PhiMoESparseMixerBlock : public SparseMoeBlock {
 public:
  PhiMoESparseMixerBlock(int hiddenSize, int expertHiddenSize, int numExperts,
                         float routerJitterNoise);
  mx::array operator()(const mx::array& x) override;

  float routerJitterNoise;
};

// logits [..., E] (E >= 2) -> (expert indices [..., 2] uint32, weights [..., 2] in the logits'
// type), computed in float32.
std::pair<mx::array, mx::array> sparseMixerRoute(const mx::array& logits, float routerJitterNoise);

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
