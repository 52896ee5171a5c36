#pragma once

// InternLM2 (model type "internlm2"): a pre-norm dense decoder with its own checkpoint names
// ("tok_embeddings", "attention.wqkv", "feed_forward.w1/w2/w3", "output"), the query, key and
// value projections packed into one layer grouped by key-value head, and a dynamic NTK rotary
// embedding whose base grows once the positions pass max_position_embeddings.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "VantrelCommon/model/RoPEScaled.h"
#include "VantrelCommon/model/StringOrNumber.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

struct InternLM2Configuration {
  int hiddenSize = 0;                            // "hidden_size"
  int hiddenLayers = 0;                          // "num_hidden_layers"
  int intermediateSize = 0;                      // "intermediate_size"
  int attentionHeads = 0;                        // "num_attention_heads"
  float rmsNormEps = 0;                          // "rms_norm_eps"
  int vocabularySize = 0;                        // "vocab_size"
  int kvHeads = 0;                               // "num_key_value_heads"; absent: the heads
  int maxPositionEmbeddings = 32768;             // "max_position_embeddings", required
  float ropeTheta = 10000;                       // "rope_theta"
  bool ropeTraditional = false;                  // "rope_traditional"
  std::optional<StringOrNumberMap> ropeScaling;  // "rope_scaling"
  bool tieWordEmbeddings = false;                // "tie_word_embeddings"
  bool bias = true;                              // "bias": on wqkv and wo

  // 1 / factor for a "linear" scaling, else 1. Throws ModelFactoryError::invalidConfiguration
  // "ropeScaling.factor must be a float" when that factor has no number reading.
  float positionScale() const;
  DecoderLayout layout() const;
  void checkConstructionLimits() const;

  // Refuses a "rope_scaling" without both "factor" and "type", or with a "type" other than the
  // strings "linear" and "dynamic" (data-corrupted errors on "rope_scaling").
  static const ConfigurationKeys<InternLM2Configuration>& keys();
  static InternLM2Configuration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "InternLM2Configuration";
  void encode(json::Encoder& encoder) const;
};

// Dynamic NTK scaling whose one scale s is both the growth factor of the base and the position
// scale: base originalBase × ((s·n / max) − (s − 1))^(d / (d − 2)) once the n positions that the
// rotated array reaches exceed max; positions times s.
class Internlm2DynamicNTKScalingRoPE : public DynamicNTKRoPE {
 public:
  Internlm2DynamicNTKScalingRoPE(int dims, int maxPositionEmbeddings, bool traditional,
                                 float originalBase, float scale)
      : DynamicNTKRoPE(dims, maxPositionEmbeddings, traditional, originalBase, scale, scale) {}
};

// The query, key and value projections packed into "wqkv", grouped by key-value head.
class Internlm2Attention : public DecoderAttention {
 public:
  explicit Internlm2Attention(const InternLM2Configuration& args);
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) override;

  int kvGroups;                      // query heads per key-value head
  std::shared_ptr<nn::Linear> wqkv;  // "wqkv" H -> (Nq + 2 Nkv) D
  std::shared_ptr<nn::Linear> wo;    // "wo" Nq D -> H
};

// The gated MLP under "w1" (gate), "w2" (down) and "w3" (up).
class Internlm2MLP : public DecoderMLP {
 public:
  Internlm2MLP(int dimensions, int hiddenDimensions);
};

// The dense block under "attention", "feed_forward", "attention_norm" and "ffn_norm".
class Internlm2TransformerBlock : public DecoderBlock {
 public:
  explicit Internlm2TransformerBlock(const InternLM2Configuration& args);
};

// "model" ("tok_embeddings", "layers", "norm") and, untied, the head "output".
class InternLM2Model : public LLMModel, public KVCacheDimensionProvider {
 public:
  using LLMModel::operator();
  using LLMModel::sanitize;

  explicit InternLM2Model(const InternLM2Configuration& configuration);

  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache) override;
  // Drops the rotary inverse frequencies ("attention.rope.inv_freq"), and the head's weights
  // ("output.") when the embeddings are tied, as no module holds them.
  Weights sanitize(Weights weights) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<std::shared_ptr<nn::Module>> loraLayers() const override;

  int vocabularySize;
  std::shared_ptr<DecoderModelInner> model;  // "model"
  std::shared_ptr<nn::Linear> output;        // "output", untied only

 private:
  bool tieWordEmbeddings_;
  std::vector<int> kvHeads_;
};

}  // namespace VantrelLLM
