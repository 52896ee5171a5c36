#pragma once

// SmolLM3 (model type "smollm3"): the Llama-shaped decoder in which selected layers run without
// any rotary position embedding ("NoPE" layers), chosen by "no_rope_layers" or, when that list is
// absent, every "no_rope_layer_interval"-th layer. The other layers rotate with the embedding of
// the scaling factory. With "use_sliding_window" and a "sliding_window" the NoPE layers slide
// (or the layers "layer_types" marks).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/model/StringOrNumber.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

struct SmolLM3Configuration {
  std::string modelType = "smollm3";             // "model_type"; not used
  int hiddenSize = 0;                            // "hidden_size"
  int hiddenLayers = 0;                          // "num_hidden_layers"
  int intermediateSize = 0;                      // "intermediate_size"
  int attentionHeads = 0;                        // "num_attention_heads"
  std::optional<int> headDimensions;             // "head_dim"; absent: hidden / heads
  float rmsNormEps = 0;                          // "rms_norm_eps"
  int vocabularySize = 0;                        // "vocab_size"
  int kvHeads = 0;                               // "num_key_value_heads"; absent: the heads
  std::optional<int> maxPositionEmbeddings;      // "max_position_embeddings"
  float ropeTheta = 10000;                       // "rope_theta"
  bool ropeTraditional = false;                  // "rope_traditional"
  std::optional<StringOrNumberMap> ropeScaling;  // "rope_scaling", to the rotary factory
  bool tieWordEmbeddings = true;                 // "tie_word_embeddings"
  bool attentionBias = false;                    // "attention_bias"
  bool mlpBias = false;                          // "mlp_bias"
  int noRopeLayerInterval = 4;                   // "no_rope_layer_interval"
  // "no_rope_layers": per layer, 0 = no rotary embedding; absent: 0 for every layer whose
  // 1-based number is a multiple of the interval, 1 for the others.
  std::vector<int> noRopeLayers;
  bool useSlidingWindow = false;                       // "use_sliding_window"
  std::optional<int> slidingWindow;                    // "sliding_window"
  std::optional<std::vector<std::string>> layerTypes;  // "layer_types"

  // The NoPE list of the interval for hiddenLayers layers.
  static std::vector<int> derivedNoRopeLayers(int hiddenLayers, int interval);
  DecoderLayout layout() const;
  // Also validates "rope_scaling" (the factory's types; context
  // "SmolLM3Configuration.rope_scaling").
  void checkConstructionLimits() const;

  // Refuses an interval of 0 with layers to derive the list for (data-corrupted error on
  // "no_rope_layer_interval").
  static const ConfigurationKeys<SmolLM3Configuration>& keys();
  static SmolLM3Configuration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "SmolLM3Configuration";
  void encode(json::Encoder& encoder) const;
};

// The rotary layer of a NoPE layer: returns its input unchanged.
class NoPE : public nn::RoPELayer {
 public:
  mx::array operator()(const mx::array& x, int) override { return x; }
  mx::array operator()(const mx::array& x, const mx::array&) override { return x; }
};

class SmolLM3Model : public DenseDecoderModel {
 public:
  explicit SmolLM3Model(const SmolLM3Configuration& configuration);

  SmolLM3Configuration configuration;
};

}  // namespace VantrelLLM
