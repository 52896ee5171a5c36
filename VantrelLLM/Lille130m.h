#pragma once

// Lille130m (model type "lille-130m"): a small pre-norm decoder with GPT-style keys ("n_embd",
// "n_head", "n_layer") in which each attention and each MLP normalizes its own input, the
// query, key and value projections are one matrix, the rotary embedding turns interleaved
// pairs, the MLP width follows from the model width, and the head is the embedding table.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

class Lille130mAttention : public nn::Module {
 public:
  explicit Lille130mAttention(const Lille130mConfiguration& args);
  // Normalizes its input itself.
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache);

  int heads;
  int kvHeads;
  int headDim;
  float scale;
  std::shared_ptr<nn::RMSNorm> norm;    // "norm"
  std::shared_ptr<nn::Linear> qkvProj;  // "qkv_proj" H -> (Nq + 2 Nkv) D: queries, keys, values
  std::shared_ptr<nn::Linear> outProj;  // "out_proj"
  std::shared_ptr<nn::RoPELayer> rope;  // interleaved pairs
};

// down_proj(silu(gate_proj(n)) * up_proj(n)) with n = norm(x).
class Lille130mMLP : public nn::UnaryLayer {
 public:
  explicit Lille130mMLP(const Lille130mConfiguration& args);
  mx::array operator()(const mx::array& x) override;

  std::shared_ptr<nn::RMSNorm> norm;     // "norm"
  std::shared_ptr<nn::Linear> gateProj;  // "gate_proj"
  std::shared_ptr<nn::Linear> upProj;    // "up_proj"
  std::shared_ptr<nn::Linear> downProj;  // "down_proj"
};

class Lille130mBlock : public nn::Module {
 public:
  explicit Lille130mBlock(const Lille130mConfiguration& args);
  mx::array operator()(const mx::array& h, const AttentionMaskMode& mask, KVCache* cache);

  std::shared_ptr<Lille130mAttention> attention;  // "attention"
  std::shared_ptr<Lille130mMLP> feedForward;      // "feed_forward"
};

class Lille130mModelInner : public nn::Module {
 public:
  explicit Lille130mModelInner(const Lille130mConfiguration& args);
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache);

  std::shared_ptr<nn::Embedding> embedTokens;           // "tok_embeddings"
  std::vector<std::shared_ptr<Lille130mBlock>> layers;  // "layers"
  std::shared_ptr<nn::RMSNorm> norm;                    // "norm"
};

class Lille130mModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  using LLMModel::operator();
  using LLMModel::sanitize;

  explicit Lille130mModel(const Lille130mConfiguration& configuration);

  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache) override;
  // Drops every "rotary_emb" entry and every "lm_head" entry.
  Weights sanitize(Weights weights) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<std::shared_ptr<nn::Module>> loraLayers() const override;

  int vocabularySize;
  std::shared_ptr<Lille130mModelInner> transformer;  // "transformer"
  Lille130mConfiguration configuration;

 private:
  std::vector<int> kvHeads_;
};

}  // namespace VantrelLLM
