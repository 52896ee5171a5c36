#pragma once

// Ernie 4.5 (model type "ernie4_5"): the dense decoder whose one "use_bias" flag puts a bias on
// all seven projections, whose head width is "head_dim" (heads times head width need not be the
// hidden size) and whose rotary embedding rotates adjacent pairs, without scaling. The keys that
// transformers defaults take its defaults when missing (a tied head, no bias, base 500000,
// "head_dim" 128).

#include <optional>
#include <string_view>

#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

struct Ernie45Configuration {
  int hiddenSize = 0;                  // "hidden_size"
  int intermediateSize = 0;            // "intermediate_size"
  int maxPositionEmbeddings = 131072;  // "max_position_embeddings"
  int numAttentionHeads = 0;           // "num_attention_heads"
  int numKeyValueHeads = 0;            // "num_key_value_heads"
  std::optional<int> headDim;          // "head_dim"; missing: 128
  int numHiddenLayers = 0;             // "num_hidden_layers"
  float rmsNormEps = 0;                // "rms_norm_eps"
  int vocabularySize = 0;              // "vocab_size"
  float ropeTheta = 500000;            // "rope_theta"
  bool useBias = false;                // "use_bias"
  bool tieWordEmbeddings = true;       // "tie_word_embeddings"

  DecoderLayout layout() const;
  void checkConstructionLimits() const;

  static const ConfigurationKeys<Ernie45Configuration>& keys();
  static Ernie45Configuration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "Ernie45Configuration";
  void encode(json::Encoder& encoder) const;
};

class Ernie45Model : public DenseDecoderModel {
 public:
  explicit Ernie45Model(const Ernie45Configuration& configuration);

  Ernie45Configuration configuration;
};

}  // namespace VantrelLLM
