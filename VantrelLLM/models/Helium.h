#pragma once

// Helium (model type "helium"): the dense decoder whose rotary embedding always rotates
// adjacent pairs, without scaling, at a base of 100000 by default; the head width is always
// hidden / heads ("head_dim" is kept but not used), the output projection never has a bias.

#include <optional>
#include <string_view>

#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

struct HeliumConfiguration {
  int hiddenSize = 0;                        // "hidden_size"
  int hiddenLayers = 0;                      // "num_hidden_layers"
  int intermediateSize = 0;                  // "intermediate_size"
  int attentionHeads = 0;                    // "num_attention_heads"; D = hidden / heads
  std::optional<int> headDimensions;         // "head_dim"; kept, not used
  float rmsNormEps = 0;                      // "rms_norm_eps"
  int vocabularySize = 0;                    // "vocab_size"
  int kvHeads = 0;                           // "num_key_value_heads"; absent: the heads
  std::optional<int> maxPositionEmbeddings;  // "max_position_embeddings"
  float ropeTheta = 100000;                  // "rope_theta"
  bool ropeTraditional = true;               // fixed, read from no key
  bool tieWordEmbeddings = false;            // "tie_word_embeddings"
  bool attentionBias = false;                // "attention_bias": on q, k and v
  bool mlpBias = false;                      // "mlp_bias"

  DecoderLayout layout() const;
  void checkConstructionLimits() const;

  static const ConfigurationKeys<HeliumConfiguration>& keys();
  static HeliumConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "HeliumConfiguration";
  void encode(json::Encoder& encoder) const;
};

class HeliumModel : public DenseDecoderModel {
 public:
  explicit HeliumModel(const HeliumConfiguration& configuration);

  HeliumConfiguration configuration;
};

}  // namespace VantrelLLM
