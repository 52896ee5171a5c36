#pragma once

// MiniMax (model types "minimax" and "minimax_m2"): the pre-norm RMS decoder of Mixtral's layout
// ("block_sparse_moe", per-expert "w1"/"w2"/"w3" checkpoints) whose router scores every expert
// with a sigmoid in float32, chooses the k best after adding a learned per-expert correction
// bias, and weights the chosen by their uncorrected scores divided by their sum (+ 1e-20). The
// attention has optional RMS norms over the whole query and key projections (all heads at
// once), an explicit head size, and rotates only the first "rotary_dim" features of each head.
// FP8 block-scaled checkpoints are decoded while sanitizing, before the experts are stacked.

#include <mlx/array.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "VantrelCommon/kernels/SwitchLayers.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

struct MiniMaxConfiguration {
  std::string modelType;              // "model_type"
  int hiddenSize = 0;                 // "hidden_size"
  int intermediateSize = 0;           // "intermediate_size": of one expert
  int attentionHeads = 0;             // "num_attention_heads"
  int kvHeads = 0;                    // "num_key_value_heads"
  int maxPositionEmbeddings = 0;      // "max_position_embeddings"
  int numExpertsPerTok = 0;           // "num_experts_per_tok"
  int numLocalExperts = 0;            // "num_local_experts"
  int sharedIntermediateSize = 0;     // "shared_intermediate_size": no shared expert is built
  int hiddenLayers = 0;               // "num_hidden_layers"
  float rmsNormEps = 0;               // "rms_norm_eps"
  float ropeTheta = 0;                // "rope_theta"
  int rotaryDim = 0;                  // "rotary_dim"
  int vocabularySize = 0;             // "vocab_size"
  bool tieWordEmbeddings = false;     // "tie_word_embeddings"
  std::string scoringFunc;            // "scoring_func": the router is always the sigmoid
  std::optional<int> headDimensions;  // "head_dim"; absent: hidden / heads
  bool useQkNorm = false;             // "use_qk_norm"

  int headDim() const;
  DecoderLayout layout() const;
  // The layout's limits, the routing (1 <= k <= E), "rotary_dim" even and within the head,
  // "scoring_func" "sigmoid" and no shared expert (the only router and block the model has).
  void checkConstructionLimits() const;

  static const ConfigurationKeys<MiniMaxConfiguration>& keys();
  static MiniMaxConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "MiniMaxConfiguration";
  void encode(json::Encoder& encoder) const;
};

// Self-attention whose optional norms "q_norm" [heads·D] and "k_norm" [kv_heads·D] run over the
// whole projections before the split into heads.
class MiniMaxAttention : public DecoderAttention {
 public:
  explicit MiniMaxAttention(const MiniMaxConfiguration& configuration);
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) override;
};

// x [..., H] -> [..., H]: the k experts of the largest corrected sigmoid scores, weighted by
// their uncorrected scores normalised to sum 1.
class MiniMaxSparseMoeBlock : public DecoderMLP {
 public:
  explicit MiniMaxSparseMoeBlock(const MiniMaxConfiguration& configuration);
  mx::array operator()(const mx::array& x) override;

  int numExpertsPerTok;
  std::shared_ptr<nn::Linear> router;                   // "gate" H -> E
  std::shared_ptr<VantrelCommon::SwitchGLU> switchMLP;  // "switch_mlp" [E, I, H] ...
  mx::array eScoreCorrectionBias;                       // "e_score_correction_bias" [E] float32
};

class MiniMaxModel : public DenseDecoderModel {
 public:
  using DenseDecoderModel::sanitize;

  explicit MiniMaxModel(const MiniMaxConfiguration& configuration);

  // The head dropped when tied; every "…weight_scale_inv" folded into its FP8 weight (decoded,
  // scaled per 128 × 128 block in float32, stored as bfloat16; a scale that does not fit its
  // weight is nn::UpdateError naming the weight); then the per-expert
  // "block_sparse_moe.experts.<e>.w1/w2/w3" tensors stacked into "block_sparse_moe.switch_mlp".
  Weights sanitize(Weights weights) override;

  MiniMaxConfiguration configuration;
};

}  // namespace VantrelLLM
