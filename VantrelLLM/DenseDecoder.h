#pragma once

// The building blocks of the pre-norm dense decoders: RMS norm, grouped-query self-attention
// with rotary embedding and a KV cache, residual add, RMS norm, gated SiLU MLP, residual add;
// a final norm and an output head that is its own linear layer or the embedding table. An
// architecture describes its shape once as a DecoderLayout (from its configuration record) and
// builds its model from these classes; the checkpoint keys are those of the Hugging Face
// checkpoints ("model.layers.0.self_attn.q_proj.weight").
//
// A new dense architecture (Llama.h is the reference): its configuration record with its
// ConfigurationKeys list, layout() and checkConstructionLimits(); a DenseDecoderModel subclass
// built from that layout; one row in LLMTypeTable.cpp. Blocks that differ (extra norms, partial
// rotary dimensions, layers without rotation) derive from these classes and override their
// forward passes.

#include <mlx/array.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VantrelCommon/cache/KVCache.h"
#include "VantrelCommon/model/AttentionMaskMode.h"
#include "VantrelCommon/model/StringOrNumber.h"
#include "VantrelLLM/LLMModel.h"
#include "nn/Embedding.h"
#include "nn/Linear.h"
#include "nn/Normalization.h"
#include "nn/RoPE.h"

namespace VantrelLLM {

// The shape of one dense decoder. H = hiddenSize, D = headDim, Nq = attentionHeads,
// Nkv = kvHeads, I = intermediateSize, V = vocabularySize.
struct DecoderLayout {
  int hiddenSize = 0;
  int hiddenLayers = 0;
  int intermediateSize = 0;
  int attentionHeads = 0;
  int kvHeads = 0;
  int headDim = 0;
  int vocabularySize = 0;
  float rmsNormEps = 1e-5f;
  bool qkvBias = false;     // bias on q_proj, k_proj, v_proj
  bool outputBias = false;  // bias on o_proj
  bool mlpBias = false;     // bias on gate_proj, down_proj, up_proj
  bool qkNorm = false;      // per-head RMS norms "q_norm", "k_norm" before the rotary embedding
  bool tieWordEmbeddings = false;
  // The rotary layer of one block; may throw ModelFactoryError for settings it cannot serve.
  std::function<std::shared_ptr<nn::RoPELayer>()> rope;

  // Throws ModelFactoryError::invalidConfiguration "<context>: <problem>" for values no model
  // can be built from (counts below their minimum, head counts that do not divide, sizes out
  // of range, a rotary layer the factory refuses). Run before anything is built.
  void check(const std::string& context) const;
};

class DecoderAttention : public nn::Module {
 public:
  explicit DecoderAttention(const DecoderLayout& layout);
  // x [B, L, H] -> [B, L, H]; appends the step's keys and values to cache (may be null).
  virtual mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache);

  int heads;
  int kvHeads;
  int headDim;
  float scale;                          // D^-0.5
  std::shared_ptr<nn::Linear> wq;       // "q_proj" H -> Nq*D
  std::shared_ptr<nn::Linear> wk;       // "k_proj" H -> Nkv*D
  std::shared_ptr<nn::Linear> wv;       // "v_proj" H -> Nkv*D
  std::shared_ptr<nn::Linear> wo;       // "o_proj" Nq*D -> H
  std::shared_ptr<nn::RMSNorm> qNorm;   // "q_norm" [D], with qkNorm only
  std::shared_ptr<nn::RMSNorm> kNorm;   // "k_norm" [D], with qkNorm only
  std::shared_ptr<nn::RoPELayer> rope;  // no parameters
};

// down_proj(silu(gate_proj(x)) * up_proj(x)).
class DecoderMLP : public nn::UnaryLayer {
 public:
  DecoderMLP(int dimensions, int hiddenDimensions, bool bias);
  mx::array operator()(const mx::array& x) override;

  std::shared_ptr<nn::Linear> gate;  // "gate_proj" H -> I
  std::shared_ptr<nn::Linear> down;  // "down_proj" I -> H
  std::shared_ptr<nn::Linear> up;    // "up_proj" H -> I
};

class DecoderBlock : public nn::Module {
 public:
  explicit DecoderBlock(const DecoderLayout& layout);
  // h + attention(input_layernorm(h)), then + mlp(post_attention_layernorm(.)).
  virtual mx::array operator()(const mx::array& h, const AttentionMaskMode& mask, KVCache* cache);

  std::shared_ptr<DecoderAttention> attention;          // "self_attn"
  std::shared_ptr<DecoderMLP> mlp;                      // "mlp"
  std::shared_ptr<nn::RMSNorm> inputLayerNorm;          // "input_layernorm"
  std::shared_ptr<nn::RMSNorm> postAttentionLayerNorm;  // "post_attention_layernorm"
};

// Embedding, blocks and final norm: token ids [B, L] -> normed hidden states [B, L, H].
class DecoderModelInner : public nn::Module {
 public:
  explicit DecoderModelInner(const DecoderLayout& layout);
  // cache: one per block, in block order (at least as many as blocks).
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache);

  std::shared_ptr<nn::Embedding> embedTokens;         // "embed_tokens" [V, H]
  std::vector<std::shared_ptr<DecoderBlock>> layers;  // "layers.0" ...
  std::shared_ptr<nn::RMSNorm> norm;                  // "norm"
};

// The outer model: "model" and, unless the embeddings are tied, "lm_head" H -> V. Gets the
// default cache list (one cache per block) and the default chunked prefill.
class DenseDecoderModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  using LLMModel::operator();
  using LLMModel::sanitize;

  // inner: the architecture's inner model built from the same layout.
  DenseDecoderModel(const DecoderLayout& layout, std::shared_ptr<DecoderModelInner> inner);

  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache) override;
  // Drops the "lm_head" entries when the embeddings are tied.
  Weights sanitize(Weights weights) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<std::shared_ptr<nn::Module>> loraLayers() const override;

  int vocabularySize;
  std::shared_ptr<DecoderModelInner> model;  // "model"
  std::shared_ptr<nn::Linear> lmHead;        // "lm_head", untied only

 private:
  bool tieWordEmbeddings_;
  std::vector<int> kvHeads_;
};

// Refuses a "factor" of a rotary scaling dictionary that is a number but not a positive finite
// one (it divides the rotary frequencies or positions).
void checkRopeScalingFactor(const std::optional<StringOrNumberMap>& scaling,
                            const std::string& context);

// The weights without the rotary inverse frequencies some checkpoints carry
// ("self_attn.rotary_emb.inv_freq").
Weights droppingRotaryInverseFrequencies(Weights weights);

}  // namespace VantrelLLM
