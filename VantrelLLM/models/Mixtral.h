#pragma once

// Mixtral (model type "mixtral"): the pre-norm RMS decoder whose feed-forward layer is a routed
// expert block ("block_sparse_moe"): the k experts with the largest router logits, weighted by
// the softmax over those k logits. No biases; an output head of its own unless the embeddings
// are tied; every block attends through "sliding_window" when the configuration gives one.

#include <optional>
#include <string>
#include <string_view>

#include "VantrelCommon/model/StringOrNumber.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

struct MixtralConfiguration {
  std::string modelType = "mixtral";             // "model_type"
  int vocabularySize = 32000;                    // "vocab_size"
  int hiddenSize = 0;                            // "hidden_size"
  int intermediateSize = 0;                      // "intermediate_size": of one expert
  int hiddenLayers = 0;                          // "num_hidden_layers"
  int attentionHeads = 0;                        // "num_attention_heads"
  int kvHeads = 0;                               // "num_key_value_heads"; absent: the heads
  int numLocalExperts = 8;                       // "num_local_experts"
  int numExpertsPerToken = 2;                    // "num_experts_per_tok"
  float rmsNormEps = 1e-5f;                      // "rms_norm_eps"
  float ropeTheta = 1000000;                     // "rope_theta"
  bool ropeTraditional = false;                  // "rope_traditional"
  bool tieWordEmbeddings = false;                // "tie_word_embeddings"
  std::optional<int> headDimensions;             // "head_dim"; absent: hidden / heads
  std::optional<int> slidingWindow;              // "sliding_window": every block slides
  std::optional<StringOrNumberMap> ropeScaling;  // "rope_scaling": only the plain rotation

  int headDim() const;  // head_dim, or hidden / heads (0 without heads)
  DecoderLayout layout() const;
  // The layout's limits, the routing (1 <= k <= E) and a "rope_scaling" of another type than
  // "default", which the model does not rotate by.
  void checkConstructionLimits() const;

  static const ConfigurationKeys<MixtralConfiguration>& keys();
  static MixtralConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "MixtralConfiguration";
  void encode(json::Encoder& encoder) const;
};

class MixtralModel : public DenseDecoderModel {
 public:
  using DenseDecoderModel::sanitize;

  explicit MixtralModel(const MixtralConfiguration& configuration);

  // The head dropped when tied; per-expert "block_sparse_moe.experts.<e>.w1/w2/w3" tensors
  // (weight, scales, biases) stacked into "switch_mlp.gate_proj/down_proj/up_proj".
  Weights sanitize(Weights weights) override;

  MixtralConfiguration configuration;
};

}  // namespace VantrelLLM
