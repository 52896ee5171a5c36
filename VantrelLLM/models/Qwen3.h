#pragma once

// Qwen3 (model type "qwen3"): the dense decoder whose queries and keys are RMS-normalized per
// head before the rotary embedding, without biases, with sliding-window blocks when
// "use_sliding_window" is set and the Qwen 3 reasoning conventions. Its inner model is a
// building block of its own (the reranker builds one).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/load/ModelConfigurationValidating.h"
#include "VantrelCommon/model/StringOrNumber.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

struct Qwen3Configuration : ModelConfigurationValidating {
  int hiddenSize = 0;                                  // "hidden_size"
  int hiddenLayers = 0;                                // "num_hidden_layers"
  int intermediateSize = 0;                            // "intermediate_size"
  int attentionHeads = 0;                              // "num_attention_heads"
  float rmsNormEps = 0;                                // "rms_norm_eps"
  int vocabularySize = 0;                              // "vocab_size"
  int kvHeads = 0;                                     // "num_key_value_heads"
  float ropeTheta = 1000000;                           // "rope_theta"
  int headDim = 0;                                     // "head_dim", required
  std::optional<StringOrNumberMap> ropeScaling;        // "rope_scaling"
  bool tieWordEmbeddings = false;                      // "tie_word_embeddings"
  int maxPositionEmbeddings = 32768;                   // "max_position_embeddings"
  bool useSlidingWindow = false;                       // "use_sliding_window"
  int slidingWindow = 4096;                            // "sliding_window"
  int maxWindowLayers = 28;                            // "max_window_layers": the first blocks full
  std::optional<std::vector<std::string>> layerTypes;  // "layer_types"

  // The rotary scaling against the default set, context "Qwen3Configuration.rope_scaling".
  void validateModelConfiguration() const override;
  DecoderLayout layout() const;
  void checkConstructionLimits() const;

  static const ConfigurationKeys<Qwen3Configuration>& keys();
  static Qwen3Configuration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "Qwen3Configuration";
  void encode(json::Encoder& encoder) const;
};

// Token ids [B, L] and caches -> hidden states [B, L, H] after the final norm.
class Qwen3ModelInner : public DecoderModelInner {
 public:
  explicit Qwen3ModelInner(const Qwen3Configuration& configuration)
      : DecoderModelInner(configuration.layout()) {}
};

class Qwen3Model : public DenseDecoderModel {
 public:
  explicit Qwen3Model(const Qwen3Configuration& configuration);
  // QwenReasoningProtocol::qwen3.
  std::optional<ReasoningConfig> reasoningConfig() const override;

  Qwen3Configuration configuration;
};

// The creator of "qwen3": decodes "architectures" (a list of strings, empty when absent), then
// the record, validates its rotary scaling and builds Qwen3Model, or JinaRerankerModel when
// "architectures" names "JinaForRanking".
std::shared_ptr<LanguageModel> makeQwen3OrRerankerModel(const std::string& configuration);

}  // namespace VantrelLLM
