#pragma once

// Lille130m (model type "lille-130m"): a small pre-norm decoder with GPT-style keys ("n_embd",
// "n_head", "n_layer") in which each attention and each MLP normalizes its own input, the
// query, key and value projections are one matrix, the rotary embedding turns interleaved
// pairs, the MLP width follows from the model width, and the head is the embedding table.

#include <string>
#include <string_view>

#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

struct Lille130mConfiguration {
  std::string modelType;          // "model_type"
  int blockSize = 0;              // "block_size"
  float layerNormEps = 0;         // "layer_norm_eps"
  int hiddenSize = 0;             // "n_embd"
  int attentionHeads = 0;         // "n_head"
  int kvHeads = 0;                // "n_kv_heads"
  int hiddenLayers = 0;           // "n_layer"
  float ropeTheta = 0;            // "rope_theta"
  int vocabularySize = 0;         // "vocab_size"
  bool tieWordEmbeddings = true;  // always; not a key

  int headDim() const;
  // 256 × round((8 × n_embd / 3) / 256), at least 1.
  int mlpWidth() const;
  DecoderLayout layout() const;
  void checkConstructionLimits() const;

  static const ConfigurationKeys<Lille130mConfiguration>& keys();
  static Lille130mConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "Lille130mConfiguration";
  void encode(json::Encoder& encoder) const;
};

// Normalizes its own input; one fused projection holds the queries, keys and values.
class Lille130mAttention : public DecoderAttention {
 public:
  explicit Lille130mAttention(const Lille130mConfiguration& args);
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) override;

  std::shared_ptr<nn::RMSNorm> norm;    // "norm"
  std::shared_ptr<nn::Linear> qkvProj;  // "qkv_proj" H -> (Nq + 2 Nkv) D: queries, keys, values
  std::shared_ptr<nn::Linear> outProj;  // "out_proj"
};

// The gated MLP ("gate_proj", "up_proj", "down_proj") of norm(x) ("norm").
class Lille130mMLP : public DecoderMLP {
 public:
  explicit Lille130mMLP(const Lille130mConfiguration& args);
  mx::array operator()(const mx::array& x) override;

  std::shared_ptr<nn::RMSNorm> norm;  // "norm"
};

// h + attention(h), then + feed_forward(.): each normalizes its input itself.
class Lille130mBlock : public DecoderBlock {
 public:
  explicit Lille130mBlock(const Lille130mConfiguration& args);
  mx::array operator()(const mx::array& h, const AttentionMaskMode& mask, KVCache* cache) override;
};

// "transformer" ("tok_embeddings", "layers", "norm"); the embedding table is the head.
class Lille130mModel : public DenseDecoderModel {
 public:
  using DenseDecoderModel::sanitize;

  explicit Lille130mModel(const Lille130mConfiguration& configuration);
  // Drops every "rotary_emb" entry and every "lm_head" entry.
  Weights sanitize(Weights weights) override;

  Lille130mConfiguration configuration;
};

}  // namespace VantrelLLM
