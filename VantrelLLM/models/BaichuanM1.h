#pragma once

// BaichuanM1 (model type "baichuan_m1"): a decoder of attention layers only, whose keys and
// values pass a two-tap causal convolution over time (each position mixed with the previous
// one, per head) before the rotary embedding and attention. The layers named by
// "sliding_window_layers" attend through a window of "sliding_window" positions, with their own
// head counts when the configuration gives them. Each layer's cache is a CacheList of a
// MambaCache holding the last raw key and value position (so that chunks convolve as one call)
// and the attention cache. The output head's rows are scaled to unit length at load.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/cache/CacheList.h"
#include "VantrelCommon/model/AttentionMaskMode.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"
#include "VantrelLLM/LLMModel.h"

namespace VantrelLLM {

struct BaichuanM1Configuration {
  int vocabularySize = 0;                // "vocab_size"
  int hiddenSize = 0;                    // "hidden_size"
  int intermediateSize = 0;              // "intermediate_size"
  int hiddenLayers = 0;                  // "num_hidden_layers"
  int attentionHeads = 0;                // "num_attention_heads"
  int kvHeads = 0;                       // "num_key_value_heads"
  float ropeTheta = 0;                   // "rope_theta"
  int slidingWindow = 0;                 // "sliding_window"
  std::vector<int> slidingWindowLayers;  // "sliding_window_layers"
  int convWindow = 0;                    // "conv_window": the first two taps are read
  float rmsNormEps = 0;                  // "rms_norm_eps"
  std::optional<int> swaAttentionHeads;  // "num_swa_attention_heads"
  std::optional<int> swaKvHeads;         // "num_swa_key_value_heads"
  bool tieWordEmbeddings = false;        // "tie_word_embeddings"

  bool isSlidingLayer(int layer) const;
  // The head counts of the layer: those of the sliding layers when it slides and they are given.
  int headsOf(int layer) const;
  int kvHeadsOf(int layer) const;
  // ModelFactoryError::invalidConfiguration for what no model can be built from: no heads, a
  // hidden size the heads do not divide, a vocabulary below 1, a conv_window below 2, sliding
  // layers outside the layers or a window below 1, sizes out of range.
  void checkConstructionLimits() const;

  static const ConfigurationKeys<BaichuanM1Configuration>& keys();
  static BaichuanM1Configuration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "BaichuanM1Configuration";
  void encode(json::Encoder& encoder) const;
};

class BaichuanM1Attention : public nn::Module {
 public:
  BaichuanM1Attention(const BaichuanM1Configuration& configuration, int layerIdx);
  // x [B, L, hidden] -> [B, L, hidden]; cache: the layer's CacheList or none.
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, const CacheList* cache);

  int layerIdx;
  bool isSWA;
  int numHeads;
  int numKVHeads;
  int hiddenSize;
  int headDim;
  float scale;
  std::shared_ptr<nn::Linear> wPack;    // "W_pack" hidden -> hidden + 2·numKVHeads·headDim
  std::shared_ptr<nn::Linear> oProj;    // "o_proj"
  std::shared_ptr<nn::RoPELayer> rope;  // over headDim, base rope_theta
  mx::array convK;                      // "conv_k" [1, 1, numKVHeads, 1, conv_window] float32
  mx::array convV;                      // "conv_v" [1, 1, numKVHeads, 1, conv_window] float32
};

class BaichuanM1DecoderLayer : public nn::Module {
 public:
  BaichuanM1DecoderLayer(const BaichuanM1Configuration& configuration, int layerIdx);
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, const CacheList* cache);

  std::shared_ptr<BaichuanM1Attention> selfAttn;        // "self_attn"
  std::shared_ptr<DecoderMLP> mlp;                      // "mlp"
  std::shared_ptr<nn::RMSNorm> inputLayerNorm;          // "input_layernorm"
  std::shared_ptr<nn::RMSNorm> postAttentionLayerNorm;  // "post_attention_layernorm"
};

class BaichuanM1ModelInner : public nn::Module {
 public:
  explicit BaichuanM1ModelInner(const BaichuanM1Configuration& configuration);
  // cache: one CacheList per layer; a shorter list or another kind of cache is a KVCacheError.
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache);

  BaichuanM1Configuration args;
  std::shared_ptr<nn::Embedding> embedTokens;                   // "embed_tokens"
  std::vector<std::shared_ptr<BaichuanM1DecoderLayer>> layers;  // "layers"
  std::shared_ptr<nn::RMSNorm> norm;                            // "norm"
};

class BaichuanM1Model : public LLMModel, public KVCacheDimensionProvider {
 public:
  using LLMModel::operator();
  using LLMModel::sanitize;

  explicit BaichuanM1Model(const BaichuanM1Configuration& configuration);
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache) override;
  // Per layer a CacheList of a MambaCache and makeHybridAttentionKVCache's cache (rotating over
  // the window on sliding layers).
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) override;
  // A float head's rows scaled to unit length (a quantized head is left as it is), then the
  // head dropped when tied.
  Weights sanitize(Weights weights) override;
  std::vector<std::shared_ptr<nn::Module>> loraLayers() const override;
  std::vector<int> kvHeads() const override { return kvHeads_; }

  int vocabularySize;
  BaichuanM1Configuration configuration;
  std::shared_ptr<BaichuanM1ModelInner> model;  // "model"
  std::shared_ptr<nn::Linear> lmHead;           // "lm_head", untied only

 private:
  std::vector<int> kvHeads_;
};

}  // namespace VantrelLLM
