#pragma once

// OlmoE (model type "olmoe"): the pre-norm RMS decoder with query and key norms over the whole
// projections, optional biases, a rotary embedding from the scaling factory, tied embeddings
// unless "tie_word_embeddings" is false, and a routed expert block ("mlp") whose router takes
// the softmax over all experts before it keeps the k most probable (renormalized with
// "norm_topk_prob").

#include <optional>
#include <string>
#include <string_view>

#include "VantrelCommon/model/StringOrNumber.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

struct OlmoEConfiguration {
  int hiddenSize = 0;                            // "hidden_size"
  int hiddenLayers = 0;                          // "num_hidden_layers"
  int intermediateSize = 0;                      // "intermediate_size": of one expert
  int attentionHeads = 0;                        // "num_attention_heads"
  std::optional<int> headDimensions;             // "head_dim"; absent: hidden / heads
  float rmsNormEps = 0;                          // "rms_norm_eps"
  int vocabularySize = 0;                        // "vocab_size"
  int kvHeads = 0;                               // "num_key_value_heads"; absent: the heads
  std::optional<int> maxPositionEmbeddings;      // "max_position_embeddings"
  float ropeTheta = 10000;                       // "rope_theta"
  bool ropeTraditional = false;                  // "rope_traditional"
  std::optional<StringOrNumberMap> ropeScaling;  // "rope_scaling"
  bool tieWordEmbeddings = true;                 // "tie_word_embeddings"
  bool attentionBias = false;                    // "attention_bias"
  bool mlpBias = false;                          // "mlp_bias"
  int numExperts = 0;                            // "num_experts"
  int numExpertsPerToken = 0;                    // "num_experts_per_tok"
  bool normTopkProb = false;                     // "norm_topk_prob"
  std::optional<float> clipQKV;                  // "clip_qkv": refused when set

  int headDim() const;  // head_dim, or hidden / heads (0 without heads)
  DecoderLayout layout() const;
  // The layout's limits (the rotary factory's refusals included), the routing, and a
  // "clip_qkv", whose clamping of the projections the model does not do.
  void checkConstructionLimits() const;

  static const ConfigurationKeys<OlmoEConfiguration>& keys();
  static OlmoEConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "OlmoEConfiguration";
  void encode(json::Encoder& encoder) const;
};

class OlmoEModel : public DenseDecoderModel {
 public:
  using DenseDecoderModel::sanitize;

  explicit OlmoEModel(const OlmoEConfiguration& configuration);

  // The head dropped when tied; per-expert "mlp.experts.<e>.up_proj/down_proj/gate_proj"
  // tensors (weight, scales, biases) stacked under "mlp.switch_mlp" with the same names.
  Weights sanitize(Weights weights) override;

  OlmoEConfiguration configuration;
};

}  // namespace VantrelLLM
