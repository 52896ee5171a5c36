#pragma once

// Qwen2 (model types "qwen2" and "acereason"): the dense decoder whose query, key and value
// projections carry a bias, with the layer set's rotary embedding (only a "linear" scaling
// under "type" has an effect) and an own output head unless the embeddings are tied.

#include <optional>
#include <string_view>

#include "VantrelCommon/model/StringOrNumber.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

struct Qwen2Configuration {
  int hiddenSize = 0;                            // "hidden_size"
  int hiddenLayers = 0;                          // "num_hidden_layers"
  int intermediateSize = 0;                      // "intermediate_size"
  int attentionHeads = 0;                        // "num_attention_heads"; D = hidden / heads
  float rmsNormEps = 0;                          // "rms_norm_eps"
  int vocabularySize = 0;                        // "vocab_size"
  int kvHeads = 0;                               // "num_key_value_heads"
  float ropeTheta = 1000000;                     // "rope_theta"
  bool ropeTraditional = false;                  // "rope_traditional"
  std::optional<StringOrNumberMap> ropeScaling;  // "rope_scaling"
  bool tieWordEmbeddings = false;                // "tie_word_embeddings"

  // 1 / factor for a "linear" type under "type" with a "factor", else 1. Throws
  // ModelFactoryError::invalidConfiguration when that factor is not a number.
  float ropeScale() const;
  DecoderLayout layout() const;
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
