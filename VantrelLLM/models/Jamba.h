#pragma once

// Jamba (model type "jamba"): a hybrid decoder whose layers each hold either attention without
// position encoding or a Mamba-1 mixer (JambaMambaMixer.h), as "layers_block_type" or the
// attention period and offset say, followed by a dense SwiGLU MLP or, on the layers of the
// expert period and offset, a routed expert block: the softmax over all experts, the k largest
// probabilities kept as the weights without renormalising. Attention layers take an attention
// cache, Mamba layers a MambaCache.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/kernels/SwitchLayers.h"
#include "VantrelCommon/model/AttentionMaskMode.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/LLMModel.h"
#include "VantrelLLM/models/JambaMambaMixer.h"
#include "nn/Embedding.h"
#include "nn/UnaryLayer.h"

namespace VantrelLLM {

struct JambaConfiguration {
  std::string modelType = "jamba";                          // "model_type"
  int hiddenSize = 0;                                       // "hidden_size"
  int intermediateSize = 0;                                 // "intermediate_size"
  int numHiddenLayers = 0;                                  // "num_hidden_layers"
  int numAttentionHeads = 0;                                // "num_attention_heads"
  int numKeyValueHeads = 0;                                 // "num_key_value_heads"
  int attnLayerOffset = 0;                                  // "attn_layer_offset"
  int attnLayerPeriod = 0;                                  // "attn_layer_period"
  int expertLayerOffset = 0;                                // "expert_layer_offset"
  int expertLayerPeriod = 0;                                // "expert_layer_period"
  int mambaDConv = 0;                                       // "mamba_d_conv"
  int mambaDState = 0;                                      // "mamba_d_state"
  int mambaExpand = 0;                                      // "mamba_expand"
  int numExperts = 0;                                       // "num_experts"
  int numExpertsPerTok = 0;                                 // "num_experts_per_tok"
  float rmsNormEps = 0;                                     // "rms_norm_eps"
  int maxPositionEmbeddings = 0;                            // "max_position_embeddings"
  int vocabSize = 0;                                        // "vocab_size"
  int mambaDtRank = 0;                                      // "mamba_dt_rank"; ⌈hidden / 16⌉
  bool mambaProjBias = false;                               // "mamba_proj_bias"
  bool mambaConvBias = true;                                // "mamba_conv_bias"
  std::optional<std::vector<std::string>> layersBlockType;  // "layers_block_type"
  bool tieWordEmbeddings = true;                            // "tie_word_embeddings"

  // "layers_block_type", or "attention" where i mod attn_layer_period = attn_layer_offset and
  // "mamba" elsewhere for each of the num_hidden_layers.
  std::vector<std::string> blockTypes() const;
  // With at least two experts, the layers where i mod expert_layer_period =
  // expert_layer_offset; none otherwise.
  bool isSparseLayer(int layer) const;
  // ModelFactoryError::invalidConfiguration for what no model can be built from: no heads, a
  // vocabulary below 1, a period below 1 or an offset outside it, a plan without attention or
  // without Mamba layers, sizes out of range.
  void checkConstructionLimits() const;

  static const ConfigurationKeys<JambaConfiguration>& keys();
  static JambaConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "JambaConfiguration";
  void encode(json::Encoder& encoder) const;
};

// Attention without position encoding, scale (H / heads)^-0.5.
class JambaAttention : public nn::Module {
 public:
  explicit JambaAttention(const JambaConfiguration& configuration);
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache);

  int numAttentionHeads;
  int numKeyValueHeads;
  int headDim;
  float scale;
  std::shared_ptr<nn::Linear> qProj;  // "q_proj"
  std::shared_ptr<nn::Linear> kProj;  // "k_proj"
  std::shared_ptr<nn::Linear> vProj;  // "v_proj"
  std::shared_ptr<nn::Linear> oProj;  // "o_proj"
};

// The router "router" H -> E and the stacked experts "switch_mlp" through the gathered product.
class JambaSparseMoeBlock : public nn::UnaryLayer {
 public:
  explicit JambaSparseMoeBlock(const JambaConfiguration& configuration);
  mx::array operator()(const mx::array& x) override;

  int numExpertsPerTok;
  std::shared_ptr<nn::Linear> router;    // "router" [E, H]
  std::shared_ptr<SwitchGLU> switchMLP;  // "switch_mlp" gate_proj, up_proj [E, I, H], down_proj
};

class JambaDecoderLayer : public nn::Module {
 public:
  JambaDecoderLayer(const JambaConfiguration& configuration, bool isAttn, bool isSparseMoe);
  // cache: an attention cache on attention layers, a MambaCache on Mamba layers, or none.
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache);

  bool isAttn;
  bool isSparseMoe;
  std::shared_ptr<JambaAttention> selfAttn;     // "self_attn", attention layers
  std::shared_ptr<JambaMambaMixer> mamba;       // "mamba", Mamba layers
  std::shared_ptr<nn::UnaryLayer> feedForward;  // "feed_forward"
  std::shared_ptr<nn::RMSNorm> inputLayerNorm;  // "input_layernorm"
  std::shared_ptr<nn::RMSNorm> preFfLayerNorm;  // "pre_ff_layernorm"
};

class JambaModelInner : public nn::Module {
 public:
  explicit JambaModelInner(const JambaConfiguration& configuration);
  // cache: one per layer; a shorter list or a cache of the wrong kind is a KVCacheError.
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache);

  std::shared_ptr<nn::Embedding> embedTokens;              // "embed_tokens"
  std::vector<std::shared_ptr<JambaDecoderLayer>> layers;  // "layers"
  std::shared_ptr<nn::RMSNorm> finalLayerNorm;             // "final_layernorm"
  int attnIdx = 0;                                         // the first attention layer
  int ssmIdx = 0;                                          // the first Mamba layer
};

class JambaModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  using LLMModel::operator();
  using LLMModel::sanitize;

  explicit JambaModel(const JambaConfiguration& configuration);
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache) override;
  // makeAttentionKVCache's cache per attention layer, a MambaCache per Mamba layer.
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) override;
  // The same without parameters: a KVCacheSimple per attention layer.
  KVCacheList makeCache() const;
  // Convolutions [I, 1, K] as [I, K, 1], the head dropped when tied, and per-expert
  // "feed_forward.experts.<e>.{gate,up,down}_proj" stacked into "feed_forward.switch_mlp".
  Weights sanitize(Weights weights) override;
  // The attention layers.
  std::vector<std::shared_ptr<nn::Module>> loraLayers() const override;
  std::vector<int> kvHeads() const override { return kvHeads_; }

  std::string modelType;
  JambaConfiguration configuration;
  std::shared_ptr<JambaModelInner> model;  // "model"
  std::shared_ptr<nn::Linear> lmHead;      // "lm_head", untied only

 private:
  std::vector<int> kvHeads_;
};

}  // namespace VantrelLLM
