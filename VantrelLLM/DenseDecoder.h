#pragma once

// The building blocks of the pre-norm dense decoders: RMS norm, grouped-query self-attention
// with rotary embedding and a KV cache, residual add, RMS norm, gated SiLU MLP, residual add;
// a final norm and an output head that is its own linear layer or the embedding table. An
// architecture describes its shape once as a DecoderLayout (from its configuration record) and
// builds its model from these classes; the checkpoint keys are those of the Hugging Face
// checkpoints ("model.layers.0.self_attn.q_proj.weight").
//
// A new dense architecture is one file (Llama.h is the reference) and one row in
// LLMTypeTable.cpp: its configuration record with its ConfigurationKeys list, layout() and
// checkConstructionLimits(); a DenseDecoderModel subclass built from that layout. What differs
// is built from the same blocks:
// - a block of its own per layer: the DecoderModelInner constructor that takes a BlockBuilder
//   (a different rotary layer per layer, sliding-window layers, blocks of another class);
// - blocks with other children or another order of steps: derive from DecoderBlock (its bare
//   constructor registers nothing) and override operator(); the same for DecoderAttention and
//   DecoderMLP;
// - another final norm, other keys of the inner model (DecoderModelKeys), another key of the
//   inner model in the outer one, per-layer head counts, a head with a bias.
// Sliding-window blocks (DecoderBlock::slidingWindowAttention) get the windowed mask and, from
// DenseDecoderModel::newCache, a rotating cache of the inner model's slidingWindow.

#include <mlx/array.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "VantrelCommon/cache/KVCache.h"
#include "VantrelCommon/model/AttentionMaskMode.h"
#include "VantrelCommon/model/FusedAttentionBlock.h"
#include "VantrelCommon/model/StringOrNumber.h"
#include "VantrelLLM/LLMModel.h"
#include "nn/Activations.h"
#include "nn/Embedding.h"
#include "nn/Linear.h"
#include "nn/Normalization.h"
#include "nn/RoPE.h"

namespace VantrelLLM {

// The most layers a configuration may ask for: each block is a tree of modules, and a hostile
// count must not exhaust memory while a model or its per-layer lists are built.
inline constexpr int kMaximumDecoderLayers = 4096;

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
  // With tieWordEmbeddings false, for a configuration that does not say whether the head is
  // tied: the checkpoint's "lm_head" when it has one, else the embedding table.
  bool headFromCheckpoint = false;
  bool headBias = false;  // bias on the untied "lm_head"
  // The window of the blocks that slide, and which blocks slide (none when either is empty).
  std::optional<int> slidingWindow;
  std::vector<bool> slidingLayers;
  // Key/value heads of each layer when they differ; empty: hiddenLayers copies of kvHeads.
  std::vector<int> layerKVHeads;
  // The rotary layer of one block; may throw ModelFactoryError for settings it cannot serve.
  std::function<std::shared_ptr<nn::RoPELayer>()> rope;

  // Throws ModelFactoryError::invalidConfiguration "<context>: <problem>" for values no model
  // can be built from (counts below their minimum, head counts that do not divide, sizes out
  // of range, a rotary layer the factory refuses). Run before anything is built.
  void check(const std::string& context) const;
};

// The layout of the fields a dense configuration record names alike (hiddenSize, hiddenLayers,
// intermediateSize, attentionHeads, kvHeads, vocabularySize and, when it has one,
// tieWordEmbeddings: an absent optional one takes the head from the checkpoint), with the head
// width and norm epsilon given; the architecture's layout() adds its biases and rotary layer.
template <class Record>
DecoderLayout recordLayout(const Record& record, int headDim, float normEps);

class DecoderAttention : public nn::Module {
 public:
  explicit DecoderAttention(const DecoderLayout& layout);
  // x [B, L, H] -> [B, L, H]; appends the step's keys and values to cache (may be null).
  virtual mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache);
  // The projections, head norms, rotary layer and shape as the fused attention block takes
  // them, after the block's input norm.
  VantrelCommon::AttentionBlockLayers blockLayers(nn::UnaryLayer* inputNorm) const;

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

 protected:
  // Registers nothing: for attention layers whose children differ.
  DecoderAttention() = default;
  // The head counts, width, scale D^-0.5 and rotary layer of the layout, for such layers.
  void takeShape(const DecoderLayout& layout);
  // The steps after the projections: q [B, L, Nq, D], k and v [B, L, Nkv, D] rotated at the
  // cache's offset, the queries then multiplied by queryScale when given, attended with the
  // cache update, and o_proj of the heads joined again -> [B, L, H].
  mx::array attendHeads(mx::array q, mx::array k, mx::array v, const AttentionMaskMode& mask,
                        KVCache* cache, const std::optional<mx::array>& queryScale = std::nullopt);
};

// down_proj(silu(gate_proj(x)) * up_proj(x)).
class DecoderMLP : public nn::UnaryLayer {
 public:
  DecoderMLP(int dimensions, int hiddenDimensions, bool bias);
  mx::array operator()(const mx::array& x) override;

  std::shared_ptr<nn::Linear> gate;  // "gate_proj" H -> I
  std::shared_ptr<nn::Linear> down;  // "down_proj" I -> H
  std::shared_ptr<nn::Linear> up;    // "up_proj" H -> I

 protected:
  // Registers nothing: for feed-forward layers whose children differ.
  DecoderMLP() = default;
};

// down(silu(a) * b) where a and b are the two halves of one fused projection input(x) of width
// 2 * I, children under the given keys ("gate_up_proj" and "down_proj", "proj_1" and "proj_2").
class DecoderFusedGatedMLP : public DecoderMLP {
 public:
  DecoderFusedGatedMLP(int dimensions, int hiddenDimensions, const std::string& inputKey,
                       const std::string& outputKey);
  mx::array operator()(const mx::array& x) override;

  std::shared_ptr<nn::Linear> gateUp;  // H -> 2 * I
};

// The two-layer feed-forward network output(GELU(input(x))), children under the given keys
// ("c_fc" and "c_proj", "fc1" and "fc2").
class DecoderGELUMLP : public DecoderMLP {
 public:
  DecoderGELUMLP(int dimensions, int hiddenDimensions, bool bias,
                 nn::GELU::Approximation approximation, const std::string& inputKey,
                 const std::string& outputKey);
  mx::array operator()(const mx::array& x) override;

  std::shared_ptr<nn::Linear> input;   // H -> I
  std::shared_ptr<nn::Linear> output;  // I -> H
  nn::GELU::Approximation approximation;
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
  // Attends through the windowed mask of the inner model's slidingWindow and gets a rotating
  // cache of that size.
  bool slidingWindowAttention = false;

 protected:
  // Registers nothing: for blocks whose children differ.
  DecoderBlock() = default;
  // The four standard children with RMS norms of the layout, around the given layers.
  DecoderBlock(const DecoderLayout& layout, std::shared_ptr<DecoderAttention> attention,
               std::shared_ptr<DecoderMLP> mlp);
};

// Fails with KVCacheError when a cache list is given with fewer caches than layers.
void checkCacheCount(const std::optional<KVCacheList>& cache, std::size_t layers);

// The masks of one step: the causal mask against the cache of the first block that does not
// slide, and, when some block slides, the windowed mask against the cache of the first that does.
struct DecoderMasks {
  DecoderMasks(const mx::array& h, const std::vector<std::shared_ptr<DecoderBlock>>& blocks,
               const std::optional<KVCacheList>& cache, std::optional<int> slidingWindow);
  const AttentionMaskMode& operator()(const DecoderBlock& block) const;

  AttentionMaskMode full;
  std::optional<AttentionMaskMode> sliding;
};

// The keys of the inner model's children.
struct DecoderModelKeys {
  std::string embedding = "embed_tokens";
  std::string layers = "layers";
  std::string norm = "norm";
};

// Embedding, blocks and final norm: token ids [B, L] -> normed hidden states [B, L, H].
class DecoderModelInner : public nn::Module {
 public:
  // The block of one layer (0-based).
  using BlockBuilder = std::function<std::shared_ptr<DecoderBlock>(int layer)>;

  explicit DecoderModelInner(const DecoderLayout& layout);
  DecoderModelInner(const DecoderLayout& layout, const BlockBuilder& makeBlock);
  // finalNorm: the norm after the last block (RMS norm or another layer).
  DecoderModelInner(const DecoderLayout& layout, const BlockBuilder& makeBlock,
                    std::shared_ptr<nn::UnaryLayer> finalNorm, const DecoderModelKeys& keys = {});
  // cache: one per block, in block order; fewer fail with KVCacheError.
  virtual mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache);
  // The hidden states entering the first block: embed_tokens(tokens) [B, L, H].
  virtual mx::array embed(const mx::array& tokens);

  bool hasSlidingBlocks() const;

  std::shared_ptr<nn::Embedding> embedTokens;         // "embed_tokens" [V, H]
  std::vector<std::shared_ptr<DecoderBlock>> layers;  // "layers.0" ...
  std::shared_ptr<nn::RMSNorm> norm;                  // "norm"; null when finalNorm is another
  std::shared_ptr<nn::UnaryLayer> finalNorm;          // the same layer as norm, or another
  std::optional<int> slidingWindow;                   // of the blocks that slide
};

// The outer model: "model" and, unless the embeddings are tied, "lm_head" H -> V. Gets the
// default cache list (one cache per block) and the default chunked prefill.
class DenseDecoderModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  using LLMModel::operator();
  using LLMModel::sanitize;

  // inner: the architecture's inner model built from the same layout, stored under innerKey.
  DenseDecoderModel(const DecoderLayout& layout, std::shared_ptr<DecoderModelInner> inner,
                    const std::string& innerKey = "model");

  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache) override;
  // The head over the hidden states of the given positions only.
  mx::array logitsAt(const mx::array& tokens, const std::vector<int>& positions) override;
  // Drops what no module holds: rotary inverse frequencies, and the "lm_head" entries when the
  // embeddings are tied. A head taken from the checkpoint becomes the embedding table when the
  // checkpoint has no "lm_head.weight".
  Weights sanitize(Weights weights) override;
  // One cache per block; blocks that slide get makeHybridAttentionKVCache's rotating cache of
  // the inner model's window.
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<std::shared_ptr<nn::Module>> loraLayers() const override;

  int vocabularySize;
  std::shared_ptr<DecoderModelInner> model;  // "model"
  std::shared_ptr<nn::Linear> lmHead;        // "lm_head", untied only

 private:
  mx::array head(const mx::array& h) const;

  bool tieWordEmbeddings_;
  bool headFromCheckpoint_;
  std::vector<int> kvHeads_;
};

// Elements of one weight matrix: both sides must stay addressable as 32-bit sizes.
bool fitsMatrix(std::int64_t rows, std::int64_t columns);

// head_dim when given, else hidden_size / num_attention_heads (0 without heads).
int headDimensionsOr(std::optional<int> headDimensions, int hiddenSize, int attentionHeads);

// The rotated features of a head of which the factor is rotated: factor * headDim in float32,
// truncated.
int partialRotaryDimensions(float factor, int headDim);
// Refuses a factor outside [0, 1] and an odd rotated width.
void checkPartialRotaryFactor(float factor, int headDim, const std::string& context);

// Which of n blocks slide by a "layer_types" list: "sliding_attention" entries; blocks past the
// list do not.
std::vector<bool> slidingLayersOf(const std::vector<std::string>& layerTypes, int n);
// Which of n blocks slide: the "layer_types" list when given, else every block from
// firstSlidingLayer on.
std::vector<bool> windowLayersOf(int firstSlidingLayer,
                                 const std::optional<std::vector<std::string>>& layerTypes, int n);
// With a window, every one of the n blocks of the layout slides through it; without, none.
void slideEveryBlock(DecoderLayout& layout, std::optional<int> window, int n);

// Refuses a "factor" of a rotary scaling dictionary that is a number but not a positive finite
// one (it divides the rotary frequencies or positions).
void checkRopeScalingFactor(const std::optional<StringOrNumberMap>& scaling,
                            const std::string& context);

// The weights without the rotary inverse frequencies some checkpoints carry
// ("self_attn.rotary_emb.inv_freq", "model.rotary_emb.inv_freq").
Weights droppingRotaryInverseFrequencies(Weights weights);

// Folds the scales of FP8 checkpoints into their weights (foldFP8Weights of
// VantrelCommon/model/FP8Weights.h): an entry "<name>_scale_inv" multiplies the decoded weight
// "<name>" in float32, broadcast or per 128 × 128 block, and is then dropped; the product is
// stored in bfloat16. "activation_scale" entries and scales without their weight are dropped.
Weights foldingFP8WeightScales(Weights weights);

template <class Record>
DecoderLayout recordLayout(const Record& record, int headDim, float normEps) {
  DecoderLayout layout;
  layout.hiddenSize = record.hiddenSize;
  layout.hiddenLayers = record.hiddenLayers;
  layout.intermediateSize = record.intermediateSize;
  layout.attentionHeads = record.attentionHeads;
  layout.kvHeads = record.kvHeads;
  layout.headDim = headDim;
  layout.vocabularySize = record.vocabularySize;
  layout.rmsNormEps = normEps;
  if constexpr (requires { record.tieWordEmbeddings; }) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(record.tieWordEmbeddings)>,
                                 std::optional<bool>>) {
      layout.tieWordEmbeddings = record.tieWordEmbeddings.value_or(false);
      layout.headFromCheckpoint = !record.tieWordEmbeddings;
    } else {
      layout.tieWordEmbeddings = record.tieWordEmbeddings;
    }
  }
  return layout;
}

}  // namespace VantrelLLM
