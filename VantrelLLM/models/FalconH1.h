#pragma once

// FalconH1 (model type "falcon_h1"): every layer runs grouped-query attention and a Mamba-2
// mixer side by side on the same normalized input, adds both to the residual stream and then
// applies a SwiGLU feed-forward block. Its muP multipliers are folded into the weights when a
// checkpoint in the published layout is loaded (conv1d weights [C, 1, K]); the key multiplier
// alone is applied at run time. A checkpoint written by the engine's conversion carries a
// metadata marker and is not folded again. Each layer's cache is a CacheList of a MambaCache
// and an attention cache.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/cache/CacheList.h"
#include "VantrelCommon/conversion/ModelConversionMetadataProvider.h"
#include "VantrelLLM/DenseDecoder.h"
#include "VantrelLLM/models/Mamba2.h"

namespace VantrelLLM {

struct FalconH1Configuration {
  bool attentionBias = false;                        // "attention_bias"
  float attentionDropout = 0.0f;                     // "attention_dropout": stored only
  float attentionInMultiplier = 1.0f;                // "attention_in_multiplier"
  float attentionOutMultiplier = 1.0f;               // "attention_out_multiplier"
  int bosTokenId = 1;                                // "bos_token_id"
  float embeddingMultiplier = 1.0f;                  // "embedding_multiplier"
  int eosTokenId = 2;                                // "eos_token_id"
  int headDim = 64;                                  // "head_dim"
  std::string hiddenAct = "silu";                    // "hidden_act": stored only
  int hiddenSize = 4096;                             // "hidden_size"
  float initializerRange = 0.02f;                    // "initializer_range"
  std::optional<int> intermediateSize;               // "intermediate_size": 4 · hidden when absent
  float keyMultiplier = 1.0f;                        // "key_multiplier": at run time
  float lmHeadMultiplier = 1.0f;                     // "lm_head_multiplier"
  int mambaChunkSize = 256;                          // "mamba_chunk_size"
  bool mambaConvBias = true;                         // "mamba_conv_bias"
  int mambaDConv = 4;                                // "mamba_d_conv"
  int mambaDHead = 64;                               // "mamba_d_head"
  int mambaDSSM = 1536;                              // "mamba_d_ssm"
  int mambaDState = 256;                             // "mamba_d_state"
  int mambaExpand = 2;                               // "mamba_expand": stored only
  int mambaNGroups = 1;                              // "mamba_n_groups"
  int mambaNHeads = 128;                             // "mamba_n_heads"
  bool mambaNormBeforeGate = true;                   // "mamba_norm_before_gate"
  bool mambaProjBias = false;                        // "mamba_proj_bias": in_proj
  bool mambaRMSNorm = false;                         // "mamba_rms_norm"
  bool mambaUseMLP = true;                           // "mamba_use_mlp": stored only
  int maxPositionEmbeddings = 8192;                  // "max_position_embeddings"
  bool mlpBias = false;                              // "mlp_bias"
  int mlpExpansionFactor = 8;                        // "mlp_expansion_factor": stored only
  std::vector<float> mlpMultipliers = {1.0f, 1.0f};  // "mlp_multipliers": gate, down
  std::string modelType = "falcon_h1";               // "model_type"
  int numAttentionHeads = 32;                        // "num_attention_heads"
  int numHiddenLayers = 32;                          // "num_hidden_layers"
  int numKeyValueHeads = 8;                          // "num_key_value_heads"
  int numLogitsToKeep = 1;                           // "num_logits_to_keep"
  int padTokenId = 0;                                // "pad_token_id"
  bool projectorsBias = false;                       // "projectors_bias": out_proj
  float rmsNormEps = 1e-5f;                          // "rms_norm_eps"
  bool ropeTraditional = false;                      // "rope_traditional"
  std::optional<float> ropeScaling;                  // "rope_scaling": linear factor
  float ropeTheta = 100000.0f;                       // "rope_theta"
  float ssmInMultiplier = 1.0f;                      // "ssm_in_multiplier"
  std::vector<float> ssmMultipliers = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f};  // "ssm_multipliers"
  float ssmOutMultiplier = 1.0f;                                       // "ssm_out_multiplier"
  bool tieWordEmbeddings = false;                                      // "tie_word_embeddings"
  std::string torchDtype = "bfloat16";                                 // "torch_dtype": stored only
  int vocabSize = 128000;                                              // "vocab_size"

  int feedForwardWidth() const { return intermediateSize.value_or(4 * hiddenSize); }
  // Too few multipliers, mixer sizes that do not fit (heads · head size other than
  // mamba_d_ssm, heads not a multiple of the groups) and unusable attention shapes are
  // ModelFactoryError::invalidConfiguration.
  void checkConstructionLimits() const;

  static const ConfigurationKeys<FalconH1Configuration>& keys();
  static FalconH1Configuration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "FalconH1Configuration";
  void encode(json::Encoder& encoder) const;
};

// Grouped-query attention with rotary embedding whose keys are multiplied by key_multiplier.
class FalconH1Attention : public DecoderAttention {
 public:
  explicit FalconH1Attention(const FalconH1Configuration& configuration);
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) override;

  float keyMultiplier;
};

class FalconH1DecoderLayer : public nn::Module {
 public:
  explicit FalconH1DecoderLayer(const FalconH1Configuration& configuration);
  // cache: child 0 the mixer's MambaCache, child 1 the attention cache (null: none).
  mx::array operator()(const mx::array& x, const CacheList* cache,
                       const AttentionMaskMode& attentionMask,
                       const std::optional<mx::array>& mambaMask);

  std::shared_ptr<DecoderMLP> feedForward;          // "feed_forward"
  std::shared_ptr<Mamba2Mixer> mamba;               // "mamba"
  std::shared_ptr<FalconH1Attention> selfAttn;      // "self_attn"
  std::shared_ptr<nn::RMSNorm> inputLayerNorm;      // "input_layernorm"
  std::shared_ptr<nn::RMSNorm> preFeedForwardNorm;  // "pre_ff_layernorm"
};

class FalconH1ModelInner : public nn::Module {
 public:
  explicit FalconH1ModelInner(const FalconH1Configuration& configuration);
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache);

  std::shared_ptr<nn::Embedding> embedTokens;                 // "embed_tokens"
  std::vector<std::shared_ptr<FalconH1DecoderLayer>> layers;  // "layers"
  std::shared_ptr<nn::RMSNorm> finalLayerNorm;                // "final_layernorm"
};

// The in_proj output rows' muP factors [E] float32: s[0] over z, s[1] over x, s[2] over B,
// s[3] over C, s[4] over dt.
mx::array makeMupVector(const FalconH1Configuration& configuration);

class FalconH1Model : public LLMModel,
                      public KVCacheDimensionProvider,
                      public ModelConversionMetadataProvider {
 public:
  using LLMModel::operator();

  explicit FalconH1Model(const FalconH1Configuration& configuration);
  // Logits of every position (the text entry point too: verification and scoring read them
  // all, and prefill never evaluates the ones it drops).
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache) override;
  // Logits of the last logitsToKeep positions (all when it is 0 or below).
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache,
                       int logitsToKeep);
  // Per layer a CacheList of a MambaCache and its own copy of one attention-cache prototype.
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) override;
  // The same without parameters: per layer a CacheList of a MambaCache and a KVCacheSimple.
  KVCacheList makeCache() const;
  // The weights unchanged (but a tied head's dropped) when the metadata marks them folded.
  Weights sanitize(Weights weights, const WeightsMetadata& metadata) override;
  // Folds the multipliers into a checkpoint in the published layout; one already in the
  // layer's layout is returned as it is. A checkpoint without
  // "model.layers.0.mamba.conv1d.weight" is nn::UpdateError keyNotFound.
  Weights sanitize(Weights weights) override;
  std::vector<std::shared_ptr<nn::Module>> loraLayers() const override;
  std::vector<int> kvHeads() const override;
  std::map<std::string, std::string> modelConversionMetadata() const override;

  FalconH1Configuration configuration;
  std::shared_ptr<FalconH1ModelInner> model;  // "model"
  std::shared_ptr<nn::Linear> lmHead;         // "lm_head", untied only
};

// The attention cache of one FalconH1 layer for the request's parameters: rotating for a
// capacity, group-quantized for an affine request starting at position 0, else plain.
KVCachePtr makeFalconH1AttentionCache(const std::optional<GenerateParameters>& parameters);

}  // namespace VantrelLLM
