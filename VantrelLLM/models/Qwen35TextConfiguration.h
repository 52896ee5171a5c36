#pragma once

// The text settings of Qwen3.5 (model type "qwen3_5_text", and nested as "text_config" in the
// wrapper types): a hybrid of gated DeltaNet linear-attention layers and, every
// "full_attention_interval"-th layer, gated full attention; a dense gated MLP or, with
// "num_experts", a routed expert block with a gated shared expert in every layer. The rotary
// settings come from "rope_parameters" when a checkpoint has them, else from the top-level keys.

#include <optional>
#include <string>
#include <string_view>

#include "VantrelCommon/model/StringOrNumber.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/GatedDeltaNetSteps.h"

namespace VantrelLLM {

using VantrelCommon::StringOrNumberMap;

struct Qwen35TextConfiguration {
  std::string modelType;                         // "model_type"
  int hiddenSize = 4096;                         // "hidden_size"
  int hiddenLayers = 32;                         // "num_hidden_layers"
  int intermediateSize = 14336;                  // "intermediate_size"
  int attentionHeads = 32;                       // "num_attention_heads"
  int kvHeads = 8;                               // "num_key_value_heads"
  int linearNumValueHeads = 64;                  // "linear_num_value_heads"
  int linearNumKeyHeads = 16;                    // "linear_num_key_heads"
  int linearKeyHeadDim = 192;                    // "linear_key_head_dim"
  int linearValueHeadDim = 128;                  // "linear_value_head_dim"
  int linearConvKernelDim = 4;                   // "linear_conv_kernel_dim"
  float rmsNormEps = 1e-6f;                      // "rms_norm_eps"
  int vocabularySize = 151936;                   // "vocab_size"
  float ropeTheta = 100000;                      // "rope_theta"
  float partialRotaryFactor = 0.25f;             // "partial_rotary_factor"
  int maxPositionEmbeddings = 131072;            // "max_position_embeddings"
  bool tieWordEmbeddings = false;                // "tie_word_embeddings"
  bool attentionBias = false;                    // "attention_bias"
  std::optional<int> headDim;                    // "head_dim": hidden_size / heads when absent
  std::optional<StringOrNumberMap> ropeScaling;  // "rope_scaling" (or "rope_parameters")
  int fullAttentionInterval = 4;                 // "full_attention_interval"
  int mtpNumHiddenLayers = 0;                    // "mtp_num_hidden_layers"
  bool mtpUseDedicatedEmbeddings = false;        // "mtp_use_dedicated_embeddings"
  int numExperts = 0;                            // "num_experts"
  int numExpertsPerTok = 0;                      // "num_experts_per_tok"
  int decoderSparseStep = 1;                     // "decoder_sparse_step": stored only
  int sharedExpertIntermediateSize = 0;          // "shared_expert_intermediate_size"
  int moeIntermediateSize = 0;                   // "moe_intermediate_size"
  bool normTopkProb = true;                      // "norm_topk_prob"

  int headDimension() const { return headDim.value_or(0); }
  // Layer i attends fully when i + 1 is a multiple of the interval.
  bool isLinearLayer(int layer) const;
  // The first full-attention layer, whose cache gives every attention layer its mask.
  int faIdx() const { return fullAttentionInterval - 1; }
  // max(1, partial_rotary_factor · head_dim in float32, truncated).
  int rotaryDimensions() const;
  GatedDeltaNetShape linearShape() const;

  // Throws ModelFactoryError::invalidConfiguration "Qwen35TextConfiguration: <problem>" for
  // settings no model can be built from: counts below 1, head counts that do not divide
  // (Hv not a multiple of Hk), K < 2, full_attention_interval outside 1 … layers, a rotary type
  // or width the rotary factory refuses, sizes that are not addressable, a routing that cannot
  // pick its experts.
  void checkConstructionLimits() const;

  static Qwen35TextConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "Qwen35TextConfiguration";
  void encode(json::Encoder& encoder) const;
};

}  // namespace VantrelLLM
