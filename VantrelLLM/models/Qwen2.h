#pragma once

// Qwen2 (model types "qwen2" and "acereason"): the dense decoder whose query, key and value
// projections carry a bias, with the rotary embedding of the scaling factory (its "rope_scaling"
// validated), sliding-window blocks when "use_sliding_window" is set, and an own output head
// unless the embeddings are tied.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/model/StringOrNumber.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

struct Qwen2Configuration {
  int hiddenSize = 0;                                  // "hidden_size"
  int hiddenLayers = 0;                                // "num_hidden_layers"
  int intermediateSize = 0;                            // "intermediate_size"
  int attentionHeads = 0;                              // "num_attention_heads"; D = hidden / heads
  float rmsNormEps = 0;                                // "rms_norm_eps"
  int vocabularySize = 0;                              // "vocab_size"
  int kvHeads = 0;                                     // "num_key_value_heads"
  float ropeTheta = 1000000;                           // "rope_theta"
  bool ropeTraditional = false;                        // "rope_traditional"
  std::optional<StringOrNumberMap> ropeScaling;        // "rope_scaling"
  bool tieWordEmbeddings = false;                      // "tie_word_embeddings"
  int maxPositionEmbeddings = 32768;                   // "max_position_embeddings"
  bool useSlidingWindow = false;                       // "use_sliding_window"
  int slidingWindow = 4096;                            // "sliding_window"
  int maxWindowLayers = 28;                            // "max_window_layers": the first blocks full
  std::optional<std::vector<std::string>> layerTypes;  // "layer_types"

  DecoderLayout layout() const;
  // Also validates "rope_scaling" (the factory's types; context "Qwen2Configuration.rope_scaling").
  void checkConstructionLimits() const;

  static const ConfigurationKeys<Qwen2Configuration>& keys();
  static Qwen2Configuration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "Qwen2Configuration";
  void encode(json::Encoder& encoder) const;
};

class Qwen2ModelInner : public DecoderModelInner {
 public:
  explicit Qwen2ModelInner(const Qwen2Configuration& configuration)
      : DecoderModelInner(configuration.layout()) {}
};

class Qwen2Model : public DenseDecoderModel {
 public:
  explicit Qwen2Model(const Qwen2Configuration& configuration);
  // Drops the head's weights when tied, and rotary inverse frequencies.
  Weights sanitize(Weights weights) override;

  Qwen2Configuration configuration;
};

}  // namespace VantrelLLM
