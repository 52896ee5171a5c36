#pragma once

// AfMoE (model type "afmoe"): a mixture-of-experts decoder whose layers attend through a
// sliding window ("sliding_attention" in "layer_types", rotated by the rotary embedding) or
// over the whole sequence (every other entry, without any position encoding); per-head query
// and key norms, a sigmoid gate on the attention output, four RMS norms per layer (before and
// after attention and the feed-forward block), dense gated MLPs in the first
// "num_dense_layers" layers and routed experts after them: sigmoid (or softmax) scores plus a
// learned expert bias that only steers the choice, optional grouped routing over the best
// two-expert sums, weights from the unbiased scores (renormalized with "route_norm", times
// "route_scale"), plus shared experts. With "mup_enabled" the embeddings are scaled by
// sqrt(hidden_size). The layers are the entries of "layer_types".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/kernels/GroupedRouting.h"
#include "VantrelCommon/kernels/SwitchLayers.h"
#include "VantrelCommon/model/StringOrNumber.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

struct AfMoEConfiguration {
  std::string modelType = "afmoe";               // "model_type"
  int vocabularySize = 200192;                   // "vocab_size"
  int hiddenSize = 2048;                         // "hidden_size"
  int intermediateSize = 6144;                   // "intermediate_size": dense MLPs
  int moeIntermediateSize = 1024;                // "moe_intermediate_size"
  int hiddenLayers = 32;                         // "num_hidden_layers"
  int attentionHeads = 32;                       // "num_attention_heads"
  int kvHeads = 4;                               // "num_key_value_heads"
  int headDim = 64;                              // "head_dim"
  int maxPositionEmbeddings = 131072;            // "max_position_embeddings": kept, unused
  float rmsNormEps = 1e-5f;                      // "rms_norm_eps"
  float ropeTheta = 10000;                       // "rope_theta"
  std::optional<StringOrNumberMap> ropeScaling;  // "rope_scaling"
  bool tieWordEmbeddings = false;                // "tie_word_embeddings"
  int numExperts = 128;                          // "num_experts"
  int numExpertsPerToken = 8;                    // "num_experts_per_tok"
  int numSharedExperts = 1;                      // "num_shared_experts"
  int numDenseLayers = 2;                        // "num_dense_layers"
  bool routeNorm = true;                         // "route_norm"
  float routeScale = 2.826f;                     // "route_scale"
  std::string scoreFunc = "sigmoid";             // "score_func": else softmax
  int nGroup = 1;                                // "n_group"
  int topkGroup = 1;                             // "topk_group"
  std::vector<std::string> layerTypes;           // "layer_types": required
  int slidingWindow = 2048;                      // "sliding_window"
  bool mupEnabled = true;                        // "mup_enabled"

  int layerCount() const;  // the entries of "layer_types"
  bool isSlidingLayer(int layer) const;
  bool isExpertLayer(int layer) const;
  DecoderLayout layout() const;
  VantrelCommon::GroupedRouting routing() const;
  // The layout's limits, and for expert layers the routing and widths.
  void checkConstructionLimits() const;

  static const ConfigurationKeys<AfMoEConfiguration>& keys();
  static AfMoEConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "AfMoEConfiguration";
  void encode(json::Encoder& encoder) const;
};

// Grouped-query attention whose joined heads are multiplied by sigmoid("gate_proj"(x)) before
// "o_proj"; full-attention layers leave queries and keys unrotated.
class AfMoEAttention : public DecoderAttention {
 public:
  explicit AfMoEAttention(const DecoderLayout& layout);
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) override;

  std::shared_ptr<nn::Linear> gateProj;  // "gate_proj" H -> Nq*D
};

// "router" with its "gate" H -> E.
class AfMoERouter : public nn::Module {
 public:
  AfMoERouter(int hiddenSize, int numExperts);

  std::shared_ptr<nn::Linear> gate;  // "gate"
};

class AfMoEMoE : public DecoderMLP {
 public:
  explicit AfMoEMoE(const AfMoEConfiguration& configuration);
  mx::array operator()(const mx::array& x) override;

  VantrelCommon::GroupedRouting routing;
  bool sigmoidScores;
  std::shared_ptr<AfMoERouter> router;                // "router"
  mx::array expertBias;                               // "expert_bias" [E] float32
  std::shared_ptr<VantrelCommon::SwitchGLU> experts;  // "experts" [E, I, H] ...
  std::shared_ptr<DecoderMLP> sharedExperts;          // "shared_experts", when any
};

// x + post_attention_layernorm(attention(input_layernorm(x))), then
// + post_mlp_layernorm(mlp(pre_mlp_layernorm(.))).
class AfMoEDecoderLayer : public DecoderBlock {
 public:
  AfMoEDecoderLayer(const DecoderLayout& layout, const AfMoEConfiguration& configuration,
                    int layer);
  mx::array operator()(const mx::array& h, const AttentionMaskMode& mask, KVCache* cache) override;

  std::shared_ptr<nn::RMSNorm> preMlpLayerNorm;   // "pre_mlp_layernorm"
  std::shared_ptr<nn::RMSNorm> postMlpLayerNorm;  // "post_mlp_layernorm"
};

// The embeddings scaled by sqrt(hidden_size) with "mup_enabled".
class AfMoEModelInner : public DecoderModelInner {
 public:
  AfMoEModelInner(const DecoderLayout& layout, const AfMoEConfiguration& configuration);
  mx::array embed(const mx::array& tokens) override;

  bool mupEnabled;
  int hiddenSize;
};

class AfMoEModel : public DenseDecoderModel {
 public:
  using DenseDecoderModel::sanitize;

  explicit AfMoEModel(const AfMoEConfiguration& configuration);

  // The rotary inverse frequencies and a tied head dropped; per-expert
  // "mlp.experts.<e>.up_proj/down_proj/gate_proj" tensors (weight, scales, biases) of the
  // expert layers stacked under "mlp.experts".
  Weights sanitize(Weights weights) override;

  AfMoEConfiguration configuration;
};

}  // namespace VantrelLLM
