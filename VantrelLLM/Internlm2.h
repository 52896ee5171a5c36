#pragma once

// InternLM2 (model type "internlm2"): a pre-norm dense decoder with its own checkpoint names
// ("tok_embeddings", "attention.wqkv", "feed_forward.w1/w2/w3", "output"), the query, key and
// value projections packed into one layer grouped by key-value head, and a dynamic NTK rotary
// embedding whose base grows once the positions pass max_position_embeddings.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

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

// fast::rope with base originalBase, grown to originalBase × ((s·n / max) − (s − 1))^(d / (d − 2))
// when the n positions that the rotated array reaches exceed max; positions times s.
class Internlm2DynamicNTKScalingRoPE : public nn::RoPELayer {
 public:
  Internlm2DynamicNTKScalingRoPE(int dims, int maxPositionEmbeddings, bool traditional,
                                 float originalBase, float scale);

  // x [..., L, dims]: n is the offset plus L, the positions this call reaches.
  mx::array operator()(const mx::array& x, int offset) override;
  // The largest offset stands for the batch.
  mx::array operator()(const mx::array& x, const mx::array& offsets) override;
  float base(int positions) const;

  int dims;
  int maxPositionEmbeddings;
  bool traditional;
  float originalBase;
  float scale;
};

class Internlm2Attention : public nn::Module {
 public:
  explicit Internlm2Attention(const InternLM2Configuration& args);
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache);

  int heads;
  int kvHeads;
  int kvGroups;  // query heads per key-value head
  int headDim;
  float scale;
  std::shared_ptr<nn::Linear> wqkv;  // "wqkv" H -> (Nq + 2 Nkv) D, grouped by key-value head
  std::shared_ptr<nn::Linear> wo;    // "wo" Nq D -> H
  std::shared_ptr<Internlm2DynamicNTKScalingRoPE> rope;
};

// w2(silu(w1(x)) * w3(x)).
class Internlm2MLP : public nn::UnaryLayer {
 public:
  Internlm2MLP(int dimensions, int hiddenDimensions);
  mx::array operator()(const mx::array& x) override;

  std::shared_ptr<nn::Linear> w1;  // gate
  std::shared_ptr<nn::Linear> w2;  // down
  std::shared_ptr<nn::Linear> w3;  // up
};

class Internlm2TransformerBlock : public nn::Module {
 public:
  explicit Internlm2TransformerBlock(const InternLM2Configuration& args);
  mx::array operator()(const mx::array& h, const AttentionMaskMode& mask, KVCache* cache);

  std::shared_ptr<Internlm2Attention> attention;  // "attention"
  std::shared_ptr<Internlm2MLP> feedForward;      // "feed_forward"
  std::shared_ptr<nn::RMSNorm> attentionNorm;     // "attention_norm"
  std::shared_ptr<nn::RMSNorm> ffnNorm;           // "ffn_norm"
};

class InternLM2ModelInner : public nn::Module {
 public:
  explicit InternLM2ModelInner(const InternLM2Configuration& args);
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache);

  std::shared_ptr<nn::Embedding> tokEmbeddings;                    // "tok_embeddings"
  std::vector<std::shared_ptr<Internlm2TransformerBlock>> layers;  // "layers"
  std::shared_ptr<nn::RMSNorm> norm;                               // "norm"
};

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
  std::shared_ptr<InternLM2ModelInner> model;  // "model"
  std::shared_ptr<nn::Linear> output;          // "output", untied only

 private:
  bool tieWordEmbeddings_;
  std::vector<int> kvHeads_;
};

}  // namespace VantrelLLM
