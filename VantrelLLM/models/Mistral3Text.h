#pragma once

// The text decoder of Mistral3 (model type "mistral3"), also of multimodal checkpoints whose
// language part sits under "text_config" and "language_model.": Llama-shaped blocks, each full or
// sliding-window attention by "layer_types"; the rotary embedding from "rope_parameters" (any
// type of the rotary factory); queries multiplied by the position-dependent scale
// 1 + beta * ln(1 + floor(position / original context)) when "llama_4_scaling_beta" is given;
// FP8 weight scales folded while sanitizing; the Mistral tool-call format.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/model/StringOrNumber.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

struct Mistral3TextConfiguration {
  std::string modelType = "ministral3";             // "model_type"
  int hiddenSize = 0;                               // "hidden_size"
  int hiddenLayers = 0;                             // "num_hidden_layers"
  int intermediateSize = 0;                         // "intermediate_size"
  int attentionHeads = 0;                           // "num_attention_heads"
  float rmsNormEps = 0;                             // "rms_norm_eps"
  int vocabularySize = 0;                           // "vocab_size"
  std::optional<int> headDimensions;                // "head_dim"; absent: hidden / heads
  std::optional<int> maxPositionEmbeddings;         // "max_position_embeddings"
  int kvHeads = 0;                                  // "num_key_value_heads"; absent: the heads
  float ropeTheta = 10000;                          // "rope_theta"
  std::optional<StringOrNumberMap> ropeParameters;  // "rope_parameters"
  bool tieWordEmbeddings = false;                   // "tie_word_embeddings"
  std::optional<int> slidingWindow;                 // "sliding_window"
  // "layer_types": "full_attention" or "sliding_attention" per block; absent: all sliding with a
  // window, else all full.
  std::vector<std::string> layerTypes;

  // "rope_parameters"["rope_theta"] when it is a number, else rope_theta.
  float ropeBase() const;
  // beta and the original context length of the attention scale, when both are given.
  std::optional<std::pair<float, int>> attentionScaling() const;
  DecoderLayout layout() const;
  void checkConstructionLimits() const;

  // The keys of "text_config" when the file has one ("tie_word_embeddings" falls back to the top
  // level), else of the top level.
  static const ConfigurationKeys<Mistral3TextConfiguration>& keys();
  static Mistral3TextConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "Mistral3TextConfiguration";
  // Flat, without "text_config".
  void encode(json::Encoder& encoder) const;
};

// The inner model with the attention scale of each step.
class Mistral3TextModelInner : public DecoderModelInner {
 public:
  explicit Mistral3TextModelInner(const Mistral3TextConfiguration& configuration);
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache) override;
  // inputEmbeddings [B, L, H] replace the embedded tokens, which still give L.
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache,
                       const std::optional<mx::array>& inputEmbeddings);

  std::optional<std::pair<float, int>> attentionScaling;
};

class Mistral3TextModel : public DenseDecoderModel {
 public:
  using DenseDecoderModel::operator();

  explicit Mistral3TextModel(const Mistral3TextConfiguration& configuration);
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache,
                       const std::optional<mx::array>& inputEmbeddings);
  // The "language_model." subtree when there is one, without rotary inverse frequencies, the
  // tied head dropped and FP8 weight scales folded.
  Weights sanitize(Weights weights) override;
  std::optional<ToolCallFormat> toolCallFormat() const override { return ToolCallFormat::mistral; }

  Mistral3TextConfiguration configuration;
};

}  // namespace VantrelLLM
