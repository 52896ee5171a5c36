#pragma once

// Olmo3 (model type "olmo3"): the blocks of Olmo2 (norms after the layers, query and key norms
// over the whole projections) in two kinds named by "layer_types": sliding-window layers with the
// plain rotary embedding, a windowed mask and a rotating cache of the window, and full-attention
// layers with the configured (possibly scaled) rotary embedding. Without "layer_types" every
// fourth layer attends fully.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/model/StringOrNumber.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

struct Olmo3Configuration {
  int hiddenSize = 0;                 // "hidden_size"
  int hiddenLayers = 0;               // "num_hidden_layers"
  int intermediateSize = 0;           // "intermediate_size"
  int attentionHeads = 0;             // "num_attention_heads"
  std::optional<int> headDimensions;  // "head_dim"; absent: hidden / heads
  float rmsNormEps = 0;               // "rms_norm_eps"
  int vocabularySize = 0;             // "vocab_size"
  int kvHeads = 0;                    // "num_key_value_heads"; absent: the heads
  int maxPositionEmbeddings = 0;      // "max_position_embeddings", required
  int slidingWindow = 0;              // "sliding_window", required
  float ropeTheta = 10000;            // "rope_theta"
  bool attentionBias = false;         // "attention_bias"
  // "layer_types": "full_attention" or anything else (sliding); absent: "full_attention" for
  // every layer whose 1-based number is a multiple of 4.
  std::vector<std::string> layerTypes;
  std::optional<StringOrNumberMap> ropeScaling;  // "rope_scaling", full-attention layers only
  bool tieWordEmbeddings = false;                // "tie_word_embeddings"

  bool isFullAttention(int layer) const { return layerTypes[layer] == "full_attention"; }
  // The layout of one layer (its rotary layer follows its kind).
  DecoderLayout layout(int layer) const;
  DecoderLayout layout() const;
  void checkConstructionLimits() const;

  static const ConfigurationKeys<Olmo3Configuration>& keys();
  static Olmo3Configuration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "Olmo3Configuration";
  void encode(json::Encoder& encoder) const;
};

class Olmo3Model : public DenseDecoderModel {
 public:
  explicit Olmo3Model(const Olmo3Configuration& configuration);
  // One cache per entry of layerTypes: rotating caches of the window for sliding layers.
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) override;

  Olmo3Configuration configuration;
};

}  // namespace VantrelLLM
