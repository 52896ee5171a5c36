#pragma once

// Apertus (model type "apertus"): the dense decoder whose feed-forward network is an up
// projection, the trainable xIELU activation and a down projection; queries and keys are
// RMS-normalized per head before the rotary embedding, and the two pre-norms are stored as
// "attention_layernorm" and "feedforward_layernorm". It attends through the shared
// attention-with-cache-update path, so every cache kind serves it.

#include <memory>
#include <optional>
#include <string_view>

#include "VantrelCommon/model/StringOrNumber.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

struct ApertusConfiguration {
  int hiddenSize = 0;         // "hidden_size"
  int intermediateSize = 0;   // "intermediate_size"
  int numHiddenLayers = 0;    // "num_hidden_layers"
  int numAttentionHeads = 0;  // "num_attention_heads"; D = hidden / heads
  int numKeyValueHeads = 0;   // "num_key_value_heads"; absent: the heads
  float rmsNormEps = 0;       // "rms_norm_eps"
  int vocabSize = 0;          // "vocab_size"
  // "tie_word_embeddings"; absent: the checkpoint's head when it has one, else tied.
  std::optional<bool> tieWordEmbeddings;
  std::optional<int> maxPositionEmbeddings;      // "max_position_embeddings"
  float ropeTheta = 1000000;                     // "rope_theta"
  bool ropeTraditional = false;                  // "rope_traditional"
  std::optional<StringOrNumberMap> ropeScaling;  // "rope_scaling", checked as Llama's

  DecoderLayout layout() const;
  void checkConstructionLimits() const;

  static const ConfigurationKeys<ApertusConfiguration>& keys();
  static ApertusConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "ApertusConfiguration";
  void encode(json::Encoder& encoder) const;
};

// xIELU: ap = softplus(alpha_p), an = beta + softplus(alpha_n); ap x^2 + beta x for x > 0,
// else an (exp(min(x, eps)) - 1) - an x + beta x. The parameters are computed in x's type.
class XIELU : public nn::UnaryLayer {
 public:
  XIELU();
  mx::array operator()(const mx::array& x) override;

  mx::array alphaPParam;  // "alpha_p" [1], 0.55
  mx::array alphaNParam;  // "alpha_n" [1], 0.55
  mx::array betaParam;    // "beta" scalar, 0.5
  mx::array epsParam;     // "eps" scalar, -1e-6
};

// down_proj(xIELU(up_proj(x))).
class ApertusMLP : public DecoderMLP {
 public:
  ApertusMLP(int dimensions, int hiddenDimensions);
  mx::array operator()(const mx::array& x) override;

  std::shared_ptr<nn::Linear> upProj;    // "up_proj" H -> I
  std::shared_ptr<nn::Linear> downProj;  // "down_proj" I -> H
  std::shared_ptr<XIELU> act;            // "act_fn"
};

// The pre-norm block with the Apertus feed-forward network and its norm keys.
class ApertusBlock : public DecoderBlock {
 public:
  explicit ApertusBlock(const DecoderLayout& layout);
};

class ApertusModel : public DenseDecoderModel {
 public:
  explicit ApertusModel(const ApertusConfiguration& configuration);
  // systemProbingMessageGenerator.
  std::shared_ptr<const MessageGenerator> messageGenerator(
      const Tokenizer& tokenizer) const override;

  ApertusConfiguration configuration;
};

}  // namespace VantrelLLM
