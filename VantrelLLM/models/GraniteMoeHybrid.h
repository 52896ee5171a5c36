#pragma once

// GraniteMoeHybrid (model type "granitemoehybrid"): layers of two kinds chosen by
// "layer_types", Mamba-2 mixers and attention with a configured scale (rotary or none), each
// followed by the same feed-forward part: a top-k softmax mixture of experts plus an always-on
// shared SwiGLU block, or one dense SwiGLU block when the model has no experts. The
// embeddings, both residual branches and the logits are scaled by configured multipliers.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/kernels/SwitchLayers.h"
#include "VantrelLLM/DenseDecoder.h"
#include "VantrelLLM/models/Mamba2.h"

namespace VantrelLLM {

enum class GraniteMoeHybridLayerType { mamba, attention };

struct GraniteMoeHybridConfiguration {
  std::string modelType = "granitemoehybrid";  // "model_type"
  int vocabularySize = 0;                      // "vocab_size"
  int hiddenSize = 0;                          // "hidden_size"
  int intermediateSize = 0;                    // "intermediate_size"
  int hiddenLayers = 0;                        // "num_hidden_layers"
  int maxPositionEmbeddings = 0;               // "max_position_embeddings"
  int attentionHeads = 0;                      // "num_attention_heads"
  int kvHeads = 0;                             // "num_key_value_heads"
  bool attentionBias = false;                  // "attention_bias"
  float embeddingMultiplier = 0;               // "embedding_multiplier"
  float attentionMultiplier = 0;               // "attention_multiplier": the attention scale
  float logitsScaling = 0;                     // "logits_scaling": logits divided by it
  float residualMultiplier = 0;                // "residual_multiplier"
  std::vector<std::string> layerTypes;         // "layer_types": "mamba" or "attention"
  float rmsNormEps = 0;                        // "rms_norm_eps"
  float ropeTheta = 0;                         // "rope_theta"
  std::optional<int> numLocalExperts;          // "num_local_experts"
  std::optional<int> numExpertsPerToken;       // "num_experts_per_tok"
  std::optional<int> sharedIntermediateSize;   // "shared_intermediate_size"
  std::optional<int> mambaHeads;               // "mamba_n_heads"
  std::optional<int> mambaHeadDim;             // "mamba_d_head"
  std::optional<bool> mambaProjBias;           // "mamba_proj_bias": in_proj and out_proj
  std::optional<int> mambaStateDim;            // "mamba_d_state"
  std::optional<int> mambaConvKernel;          // "mamba_d_conv"
  std::optional<int> mambaGroups;              // "mamba_n_groups"
  std::optional<bool> mambaConvBias;           // "mamba_conv_bias"
  bool mlpBias = false;                        // "mlp_bias"
  std::string positionEmbeddingType = "rope";  // "position_embedding_type": "nope" for none
  bool tieWordEmbeddings = true;               // "tie_word_embeddings"
  std::optional<std::vector<float>> timeStepLimitList;  // "time_step_limit"

  bool usesExperts() const { return numLocalExperts.value_or(0) > 0; }
  // (first, last) of "time_step_limit", (0.001, 100) when absent or empty.
  TimeStepLimit timeStepLimit() const;
  // The failures of layer kinds and missing sizes, as ModelFactoryError::invalidConfiguration.
  std::vector<GraniteMoeHybridLayerType> layerKinds() const;
  void checkConstructionLimits() const;

  static const ConfigurationKeys<GraniteMoeHybridConfiguration>& keys();
  static GraniteMoeHybridConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "GraniteMoeHybridConfiguration";
  void encode(json::Encoder& encoder) const;
};

// Attention scaled by attention_multiplier, rotary unless "nope".
class GraniteMoeHybridAttention : public DecoderAttention {
 public:
  explicit GraniteMoeHybridAttention(const GraniteMoeHybridConfiguration& configuration);
};

// Router logits, the top k of them, softmax over those k: (indices, gates).
class GraniteMoeHybridTopKGating : public nn::Module {
 public:
  GraniteMoeHybridTopKGating(int hiddenSize, int numExperts, int topK);
  std::pair<mx::array, mx::array> operator()(const mx::array& x);

  int numExperts;
  int topK;
  std::shared_ptr<nn::Linear> layer;  // "layer" H -> E
};

class GraniteMoeHybridMoE : public nn::Module {
 public:
  explicit GraniteMoeHybridMoE(const GraniteMoeHybridConfiguration& configuration);
  mx::array operator()(const mx::array& x);

  std::shared_ptr<SwitchGLU> switchMLP;                // "switch_mlp"
  std::shared_ptr<GraniteMoeHybridTopKGating> router;  // "router"
};

class GraniteMoeHybridLayer : public nn::Module {
 public:
  GraniteMoeHybridLayer(const GraniteMoeHybridConfiguration& configuration,
                        GraniteMoeHybridLayerType type);
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache);

  GraniteMoeHybridLayerType layerType;
  float residualMultiplier;
  std::shared_ptr<nn::RMSNorm> inputLayerNorm;          // "input_layernorm"
  std::shared_ptr<nn::RMSNorm> postAttentionLayerNorm;  // "post_attention_layernorm"
  std::shared_ptr<GraniteMoeHybridAttention> selfAttn;  // "self_attn"
  std::shared_ptr<Mamba2Mixer> mamba;                   // "mamba"
  std::shared_ptr<GraniteMoeHybridMoE> blockSparseMoE;  // "block_sparse_moe"
  std::shared_ptr<DecoderFusedGatedMLP> sharedMLP;      // "shared_mlp"
  std::shared_ptr<DecoderMLP> mlp;                      // "mlp"
};

class GraniteMoeHybridModelInner : public nn::Module {
 public:
  explicit GraniteMoeHybridModelInner(const GraniteMoeHybridConfiguration& configuration);
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache);

  std::shared_ptr<nn::Embedding> embedTokens;                  // "embed_tokens"
  std::vector<std::shared_ptr<GraniteMoeHybridLayer>> layers;  // "layers"
  std::shared_ptr<nn::RMSNorm> norm;                           // "norm"
  float embeddingMultiplier;
  std::optional<int> firstAttentionIndex;
};

class GraniteMoeHybridModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  using LLMModel::operator();
  using LLMModel::sanitize;

  explicit GraniteMoeHybridModel(const GraniteMoeHybridConfiguration& configuration);
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache) override;
  // A MambaCache per "mamba" layer, makeAttentionKVCache's cache per attention layer.
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) override;
  // Splits the published fused projections into the layer tree's.
  Weights sanitize(Weights weights) override;
  std::vector<std::shared_ptr<nn::Module>> loraLayers() const override;
  std::vector<int> kvHeads() const override;

  GraniteMoeHybridConfiguration configuration;
  std::shared_ptr<GraniteMoeHybridModelInner> model;  // "model"
  std::shared_ptr<nn::Linear> lmHead;                 // "lm_head", untied only
};

}  // namespace VantrelLLM
