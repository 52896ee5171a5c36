#pragma once

// LFM2 (model type "lfm2"): a decoder of two layer kinds, grouped-query attention with per-head
// query and key RMS norms, and gated short convolutions: in_proj gives b, c and u, the gated
// input b·u runs through a causal depthwise convolution of conv_L_cache taps whose last
// conv_L_cache − 1 inputs are kept in slot 0 of the layer's MambaCache, and c gates its output.
// Every layer is followed by a SwiGLU feed-forward block; the output head is the embedding
// table. The layers, the inner model and the caches are shared with LFM2MoE.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/cache/ArraysCache.h"
#include "VantrelCommon/model/StringOrNumber.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"
#include "nn/Convolution.h"

namespace VantrelLLM {

struct LFM2Configuration {
  std::string modelType = "lfm2";                      // "model_type"
  int vocabularySize = 65536;                          // "vocab_size"
  int hiddenSize = 0;                                  // "hidden_size"
  int hiddenLayers = 0;                                // "num_hidden_layers"
  int attentionHeads = 0;                              // "num_attention_heads"
  int kvHeads = 0;                                     // "num_key_value_heads"
  std::optional<int> maxPositionEmbeddings;            // "max_position_embeddings": stored only
  float normEps = 0;                                   // "norm_eps"
  bool convBias = false;                               // "conv_bias"
  int convLCache = 3;                                  // "conv_L_cache"
  std::optional<int> blockDim;                         // "block_dim"
  std::optional<int> blockFFDim;                       // "block_ff_dim"
  int blockMultipleOf = 256;                           // "block_multiple_of"
  float blockFFNDimMultiplier = 1.0f;                  // "block_ffn_dim_multiplier"
  bool blockAutoAdjustFFDim = true;                    // "block_auto_adjust_ff_dim"
  std::optional<std::vector<int>> fullAttnIdxsKey;     // "full_attn_idxs"
  std::optional<std::vector<std::string>> layerTypes;  // "layer_types"
  float ropeTheta = 1000000;                           // "rope_theta"
  std::optional<StringOrNumberMap> ropeParameters;     // "rope_parameters"

  // "full_attn_idxs"; else the "full_attention" entries of "layer_types"; else every layer.
  std::vector<int> fullAttnIdxs() const;
  int headDim() const { return attentionHeads > 0 ? hiddenSize / attentionHeads : 0; }
  // "block_ff_dim" (or hidden_size), two thirds of it scaled and rounded up to a multiple of
  // "block_multiple_of" when "block_auto_adjust_ff_dim".
  int feedForwardWidth() const;
  DecoderLayout layout() const;
  void checkConstructionLimits() const;

  static const ConfigurationKeys<LFM2Configuration>& keys();
  // A numeric "rope_theta" inside "rope_parameters" replaces the top-level one.
  static LFM2Configuration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "LFM2Configuration";
  void encode(json::Encoder& encoder) const;
};

// The number a "rope_parameters" map gives for "rope_theta", else the top-level base.
float lfm2RopeBase(const std::optional<StringOrNumberMap>& parameters, float ropeTheta);

// The attention layers: "full_attn_idxs" when given, else the "full_attention" entries of
// "layer_types", else none.
std::vector<int> lfm2AttentionIndices(const std::optional<std::vector<int>>& indices,
                                      const std::optional<std::vector<std::string>>& layerTypes);

// Throws ModelFactoryError::invalidConfiguration "<context>: <problem>" unless every attention
// index names one of the layers and the convolution has at least one tap.
void checkLFM2Layers(const std::vector<int>& attentionIndices, int layers, int convLCache,
                     const std::string& context);

// Grouped-query attention with "q_layernorm" and "k_layernorm" per head and "out_proj".
class LFM2Attention : public DecoderAttention {
 public:
  explicit LFM2Attention(const DecoderLayout& layout);
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) override;

  std::shared_ptr<nn::RMSNorm> qLayerNorm;  // "q_layernorm" [D]
  std::shared_ptr<nn::RMSNorm> kLayerNorm;  // "k_layernorm" [D]
};

class LFM2ShortConv : public nn::Module {
 public:
  LFM2ShortConv(int hiddenSize, int convLCache, bool bias);
  // x [B, L, H]; mask [B, L] (true: a real position) zeroes the padded gated inputs; the cache's
  // slot 0 holds the window [B, K − 1, H] in the activations' type, replaced by each call.
  mx::array operator()(const mx::array& x, const std::optional<mx::array>& mask, MambaCache* cache);

  int lCache;
  std::shared_ptr<nn::Linear> inProj;   // "in_proj" H -> 3H: b, c, u
  std::shared_ptr<nn::Conv1d> conv;     // "conv" depthwise, weight [H, K, 1]
  std::shared_ptr<nn::Linear> outProj;  // "out_proj" H -> H
};

// w2(silu(w1(x)) · w3(x)).
class LFM2MLP : public nn::UnaryLayer {
 public:
  LFM2MLP(int dimensions, int hiddenDimensions);
  mx::array operator()(const mx::array& x) override;

  std::shared_ptr<nn::Linear> w1;  // "w1" H -> F
  std::shared_ptr<nn::Linear> w3;  // "w3" H -> F
  std::shared_ptr<nn::Linear> w2;  // "w2" F -> H
};

// One layer: operator_norm, then attention or the short convolution, the residual, then
// ffn_norm, the feed-forward block and the residual.
class LFM2DecoderLayer : public nn::Module {
 public:
  LFM2DecoderLayer(std::shared_ptr<LFM2Attention> attention, std::shared_ptr<LFM2ShortConv> conv,
                   std::shared_ptr<nn::UnaryLayer> feedForward, int hiddenSize, float normEps);
  mx::array operator()(const mx::array& x, const AttentionMaskMode& attentionMask,
                       const std::optional<mx::array>& convolutionMask, const KVCachePtr& cache);

  bool isAttentionLayer() const { return attention != nullptr; }

  std::shared_ptr<LFM2Attention> attention;     // "self_attn", attention layers only
  std::shared_ptr<LFM2ShortConv> conv;          // "conv", convolution layers only
  std::shared_ptr<nn::UnaryLayer> feedForward;  // "feed_forward"
  std::shared_ptr<nn::RMSNorm> operatorNorm;    // "operator_norm"
  std::shared_ptr<nn::RMSNorm> ffnNorm;         // "ffn_norm"
};

// "embed_tokens", "layers", "embedding_norm" (the final norm).
class LFM2ModelInner : public nn::Module {
 public:
  // convolutionMasks: the convolutions zero the padded positions of the first convolution
  // layer's MambaCache (LFM2MoE).
  LFM2ModelInner(int vocabularySize, int hiddenSize, float normEps,
                 std::vector<std::shared_ptr<LFM2DecoderLayer>> layers, bool convolutionMasks);
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache);

  std::shared_ptr<nn::Embedding> embedTokens;             // "embed_tokens"
  std::vector<std::shared_ptr<LFM2DecoderLayer>> layers;  // "layers"
  std::shared_ptr<nn::RMSNorm> embeddingNorm;             // "embedding_norm"
  std::optional<int> firstAttentionIndex;
  std::optional<int> firstConvIndex;
  bool convolutionMasks;
};

// The model of both types: the tied head over the inner model, one cache per layer.
class LFM2FamilyModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  using LLMModel::operator();
  using LLMModel::sanitize;

  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache) override;
  // makeAttentionKVCache's cache for each attention layer (its errors thrown on), a MambaCache
  // for each convolution layer.
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) override;
  std::vector<std::shared_ptr<nn::Module>> loraLayers() const override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::optional<ToolCallFormat> toolCallFormat() const override;

  std::shared_ptr<LFM2ModelInner> model;  // "model"

 protected:
  LFM2FamilyModel(std::shared_ptr<LFM2ModelInner> inner, int kvHeads);

 private:
  std::vector<int> kvHeads_;
};

// Checkpoint convolution weights [H, 1, K] as the layer holds them, [H, K, 1]; the rest as is.
Weights transposingShortConvWeights(Weights weights);

class LFM2Model : public LFM2FamilyModel {
 public:
  explicit LFM2Model(const LFM2Configuration& configuration);
  // The convolution weights transposed; the tied head's "lm_head" dropped.
  Weights sanitize(Weights weights) override;

  LFM2Configuration configuration;
};

}  // namespace VantrelLLM
