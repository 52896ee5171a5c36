#pragma once

// MiMo (model type "mimo"): the dense decoder whose query, key and value projections carry a
// bias, with a gated SiLU MLP. Its checkpoints may hold multi-token-prediction layers
// ("model.mtp_layers."); this model predicts one token per step and drops them.

#include <optional>
#include <string_view>

#include "VantrelCommon/model/StringOrNumber.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

struct MiMoConfiguration {
  int hiddenSize = 0;                            // "hidden_size"
  int hiddenLayers = 0;                          // "num_hidden_layers"
  int intermediateSize = 0;                      // "intermediate_size"
  int attentionHeads = 0;                        // "num_attention_heads"; D = hidden / heads
  float rmsNormEps = 0;                          // "rms_norm_eps"
  int vocabularySize = 0;                        // "vocab_size"
  int kvHeads = 0;                               // "num_key_value_heads", required
  int maxPositionEmbeddings = 32768;             // "max_position_embeddings"; not used
  float ropeTheta = 10000;                       // "rope_theta"
  bool ropeTraditional = false;                  // "rope_traditional"
  std::optional<StringOrNumberMap> ropeScaling;  // "rope_scaling"
  bool tieWordEmbeddings = false;                // "tie_word_embeddings"
  int numNextnPredictLayers = 2;                 // "num_nextn_predict_layers"; not used

  DecoderLayout layout() const;
  void checkConstructionLimits() const;

  static const ConfigurationKeys<MiMoConfiguration>& keys();
  static MiMoConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "MiMoConfiguration";
  void encode(json::Encoder& encoder) const;
};

class MiMoModel : public DenseDecoderModel {
 public:
  explicit MiMoModel(const MiMoConfiguration& configuration);
  // Drops the head's weights when tied, rotary inverse frequencies and every
  // "model.mtp_layers." entry.
  Weights sanitize(Weights weights) override;

  MiMoConfiguration configuration;
};

}  // namespace VantrelLLM
