#pragma once

// MiniCPM (model type "minicpm"): the pre-norm dense decoder tied to its width and depth by
// three scalings: embeddings times "scale_emb", each residual branch times
// scale_depth / √layers, and the final states divided by hidden_size / dim_model_base before
// the head.

#include <optional>
#include <string>
#include <string_view>

#include "VantrelCommon/model/StringOrNumber.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

struct MiniCPMConfiguration {
  std::string modelType = "minicpm";             // "model_type"
  int hiddenSize = 0;                            // "hidden_size"
  int hiddenLayers = 0;                          // "num_hidden_layers"
  int intermediateSize = 0;                      // "intermediate_size"
  int attentionHeads = 0;                        // "num_attention_heads"
  float rmsNormEps = 0;                          // "rms_norm_eps"
  int vocabularySize = 0;                        // "vocab_size"
  int kvHeads = 0;                               // "num_key_value_heads"; absent: the heads
  float ropeTheta = 10000;                       // "rope_theta"
  std::optional<StringOrNumberMap> ropeScaling;  // "rope_scaling"
  int maxPositionEmbeddings = 0;                 // "max_position_embeddings", required
  int dimModelBase = 0;                          // "dim_model_base"; absent: hidden_size
  float scaleDepth = 1.0f;                       // "scale_depth"
  float scaleEmb = 1.0f;                         // "scale_emb"
  bool tieWordEmbeddings = false;                // "tie_word_embeddings"

  // scale_depth / √num_hidden_layers.
  float residualScale() const;
  // hidden_size / dim_model_base in float32.
  float outputDivisor() const;
  DecoderLayout layout() const;
  void checkConstructionLimits() const;

  static const ConfigurationKeys<MiniCPMConfiguration>& keys();
  static MiniCPMConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "MiniCPMConfiguration";
  void encode(json::Encoder& encoder) const;
};

// The dense block with both residual branches scaled.
class MiniCPMDecoderLayer : public DecoderBlock {
 public:
  explicit MiniCPMDecoderLayer(const MiniCPMConfiguration& args);
  mx::array operator()(const mx::array& h, const AttentionMaskMode& mask, KVCache* cache) override;

  float residualScale;
};

class MiniCPMModelInner : public DecoderModelInner {
 public:
  explicit MiniCPMModelInner(const MiniCPMConfiguration& args);
  // Scaled embeddings, the blocks and the final norm.
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache) override;

  float scaleEmb;
};

class MiniCPMModel : public DenseDecoderModel {
 public:
  using DenseDecoderModel::operator();

  explicit MiniCPMModel(const MiniCPMConfiguration& configuration);
  // The final states divided by the output divisor before the head.
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache) override;

  MiniCPMConfiguration configuration;
};

}  // namespace VantrelLLM
