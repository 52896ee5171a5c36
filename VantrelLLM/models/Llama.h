#pragma once

// Llama (model types "llama" and "mistral"): the reference dense decoder. Pre-norm blocks with
// grouped-query attention and a rotary embedding from the scaling factory, optional biases on
// the attention and MLP projections, an output head of its own unless the embeddings are tied
// (without "tie_word_embeddings": the checkpoint's head when it has one, else the embedding
// table). A "mistral" model attends through its "sliding_window" (4096 when the key is missing,
// none when it is null).

#include <optional>
#include <string>
#include <string_view>

#include "VantrelCommon/model/StringOrNumber.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

struct LlamaConfiguration {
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
  std::optional<StringOrNumberMap> ropeScaling;  // "rope_scaling"
  std::optional<bool> tieWordEmbeddings;         // "tie_word_embeddings"
  bool attentionBias = false;                    // "attention_bias"
  bool mlpBias = false;                          // "mlp_bias"
  std::optional<std::string> modelType;          // "model_type"
  std::optional<int> slidingWindow;              // "sliding_window"; model type "mistral" only

  // head_dim, or hidden_size / num_attention_heads (0 when there are no heads).
  int resolvedHeadDimensions() const;
  DecoderLayout layout() const;
  void checkConstructionLimits() const;

  // Refuses a "rope_scaling" without "factor", without a type, or with a string type other
  // than "linear", "dynamic", "yarn" and "llama3" (data-corrupted errors on "rope_scaling").
  static const ConfigurationKeys<LlamaConfiguration>& keys();
  static LlamaConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "LlamaConfiguration";
  void encode(json::Encoder& encoder) const;
};

// The checks of a "rope_scaling" dictionary that LlamaConfiguration::decode runs: data-corrupted
// errors on "rope_scaling" without "factor", without "type" or "rope_type", or with a string
// type other than "linear", "dynamic", "yarn" and "llama3".
void checkLlamaRopeScaling(const json::KeyedContainer& container, const StringOrNumberMap& scaling);
// The dictionary the rotary factory gets: none when the type is not a string.
std::optional<StringOrNumberMap> effectiveLlamaRopeScaling(
    const std::optional<StringOrNumberMap>& scaling);

// NoSystemMessageGenerator when the chat template refuses a system message, else
// DefaultMessageGenerator; probed on every call.
std::shared_ptr<const MessageGenerator> systemProbingMessageGenerator(const Tokenizer& tokenizer);

class LlamaModel : public DenseDecoderModel {
 public:
  explicit LlamaModel(const LlamaConfiguration& configuration);

  // Drops rotary inverse frequencies, and the head's weights when tied.
  Weights sanitize(Weights weights) override;
  // systemProbingMessageGenerator.
  std::shared_ptr<const MessageGenerator> messageGenerator(
      const Tokenizer& tokenizer) const override;
  // llama3 for a "llama" model type (any letter case) with a vocabulary above 127999 or a
  // "rope_type" of "llama3"; otherwise none.
  std::optional<ToolCallFormat> toolCallFormat() const override;

  LlamaConfiguration configuration;
};

}  // namespace VantrelLLM
