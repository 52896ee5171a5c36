#pragma once

// NemotronH (model type "nemotron_h"): a hybrid whose layer sequence is spelled by its
// "hybrid_override_pattern", one character per layer: "M" a Mamba-2 mixer with a grouped gated
// norm, "*" attention without position encoding, "-" a squared-ReLU MLP, "E" a sparse mixture
// of experts with sigmoid group-limited routing and an optional shared expert. "M" and "*"
// layers take one cache each (a MambaCache, an attention cache), "-" and "E" none.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/kernels/GroupedRouting.h"
#include "VantrelCommon/kernels/SwitchLayers.h"
#include "VantrelCommon/model/AttentionMaskMode.h"
#include "VantrelLLM/models/Mamba2.h"

namespace VantrelLLM {

enum class NemotronHBlockType { mamba, attention, mlp, moe };

struct NemotronHConfiguration {
  std::string modelType = "nemotron_h";       // "model_type"
  int vocabSize = 0;                          // "vocab_size"
  int hiddenSize = 0;                         // "hidden_size"
  int numHiddenLayers = 0;                    // "num_hidden_layers": sanitizing only
  int numAttentionHeads = 0;                  // "num_attention_heads"
  int numKeyValueHeads = 0;                   // "num_key_value_heads"
  bool attentionBias = false;                 // "attention_bias"
  int mambaNumHeads = 0;                      // "mamba_num_heads"
  int mambaHeadDim = 0;                       // "mamba_head_dim"
  bool mambaProjBias = false;                 // "mamba_proj_bias"
  int ssmStateSize = 0;                       // "ssm_state_size"
  int convKernel = 0;                         // "conv_kernel"
  int nGroups = 0;                            // "n_groups"
  int intermediateSize = 0;                   // "intermediate_size"
  int moeIntermediateSize = 0;                // "moe_intermediate_size"
  int moeSharedExpertIntermediateSize = 0;    // "moe_shared_expert_intermediate_size"
  int nRoutedExperts = 0;                     // "n_routed_experts"
  std::optional<int> nSharedExperts;          // "n_shared_experts"
  int numExpertsPerTok = 0;                   // "num_experts_per_tok"
  std::string hybridOverridePattern;          // "hybrid_override_pattern": string or strings
  float layerNormEpsilon = 1e-5f;             // "layer_norm_epsilon"
  bool mlpBias = false;                       // "mlp_bias"
  bool useBias = false;                       // "use_bias": read by no layer
  bool useConvBias = true;                    // "use_conv_bias"
  bool tieWordEmbeddings = false;             // "tie_word_embeddings"
  float ropeTheta = 10000;                    // "rope_theta": read by no layer
  std::optional<int> headDim;                 // "head_dim"
  int nGroup = 1;                             // "n_group"
  int topkGroup = 1;                          // "topk_group"
  bool normTopkProb = true;                   // "norm_topk_prob"
  float routedScalingFactor = 1.0f;           // "routed_scaling_factor"
  float timeStepLimitMin = 0.0f;              // "time_step_limit_min": a float or [min(, max)]
  float timeStepLimitMax = __builtin_inff();  // "time_step_limit_max"

  // The layer kinds of the pattern; an unknown character is
  // ModelFactoryError::invalidConfiguration "Unknown NemotronH block type: X".
  std::vector<NemotronHBlockType> blockTypes() const;
  int attentionHeadDim() const;
  void checkConstructionLimits() const;

  static const ConfigurationKeys<NemotronHConfiguration>& keys();
  static NemotronHConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "NemotronHConfiguration";
  void encode(json::Encoder& encoder) const;
};

// Attention without position encoding, scale head_dim^-0.5.
class NemotronHAttention : public nn::Module {
 public:
  explicit NemotronHAttention(const NemotronHConfiguration& configuration);
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache);

  int numHeads;
  int numKeyValueHeads;
  int headDim;
  float scale;
  std::shared_ptr<nn::Linear> qProj;  // "q_proj"
  std::shared_ptr<nn::Linear> kProj;  // "k_proj"
  std::shared_ptr<nn::Linear> vProj;  // "v_proj"
  std::shared_ptr<nn::Linear> oProj;  // "o_proj"
};

// down_proj(relu(up_proj(x))²).
class NemotronHMLP : public nn::Module {
 public:
  NemotronHMLP(int hiddenSize, int intermediateSize, bool bias);
  mx::array operator()(const mx::array& x);

  std::shared_ptr<nn::Linear> upProj;    // "up_proj"
  std::shared_ptr<nn::Linear> downProj;  // "down_proj"
};

// Sigmoid scores, a selection bias, group-limited top-k: (indices [.., k], weights [.., k]).
class NemotronHMoEGate : public nn::Module {
 public:
  explicit NemotronHMoEGate(const NemotronHConfiguration& configuration);
  std::pair<mx::array, mx::array> operator()(const mx::array& x) const;

  // top k, n_group, topk_group (groups by their two largest scores), norm_topk_prob,
  // routed_scaling_factor.
  GroupedRouting routing;
  mx::array weight;                // [X, E] float32
  mx::array eScoreCorrectionBias;  // "e_score_correction_bias" [X] float32
};

class NemotronHSwitchMLP : public nn::Module {
 public:
  NemotronHSwitchMLP(int inputDims, int hiddenDims, int numExperts);
  // x [b, L, E], indices [b, L, k] -> [b, L, k, E].
  mx::array operator()(const mx::array& x, const mx::array& indices);

  std::shared_ptr<SwitchLinear> fc1;  // "fc1" [X, F, E]
  std::shared_ptr<SwitchLinear> fc2;  // "fc2" [X, E, F]
};

class NemotronHMoE : public nn::Module {
 public:
  explicit NemotronHMoE(const NemotronHConfiguration& configuration);
  mx::array operator()(const mx::array& x);

  std::shared_ptr<NemotronHMoEGate> gate;         // "gate"
  std::shared_ptr<NemotronHSwitchMLP> switchMLP;  // "switch_mlp"
  std::shared_ptr<NemotronHMLP> sharedExperts;    // "shared_experts", when configured
};

class NemotronHBlock : public nn::Module {
 public:
  NemotronHBlock(const NemotronHConfiguration& configuration, NemotronHBlockType type);
  mx::array operator()(const mx::array& h, const AttentionMaskMode& attentionMask,
                       const std::optional<mx::array>& ssmMask, KVCache* cache);

  NemotronHBlockType blockType;
  std::shared_ptr<nn::RMSNorm> norm;  // "norm"
  // The one mixer of the block's type, under "mixer".
  std::shared_ptr<Mamba2Mixer> mamba;
  std::shared_ptr<NemotronHAttention> attention;
  std::shared_ptr<NemotronHMLP> mlp;
  std::shared_ptr<NemotronHMoE> moe;
};

class NemotronHBackbone : public nn::Module {
 public:
  explicit NemotronHBackbone(const NemotronHConfiguration& configuration);
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache);

  std::shared_ptr<nn::Embedding> embeddings;            // "embeddings"
  std::vector<std::shared_ptr<NemotronHBlock>> layers;  // "layers"
  std::shared_ptr<nn::RMSNorm> normF;                   // "norm_f"
  std::optional<int> firstAttentionCacheIndex;
  std::optional<int> firstMambaCacheIndex;
  int cachedLayers = 0;
};

class NemotronHModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  using LLMModel::operator();
  using LLMModel::sanitize;

  explicit NemotronHModel(const NemotronHConfiguration& configuration);
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache) override;
  // A MambaCache per "M", makeAttentionKVCache's cache per "*".
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) override;
  Weights sanitize(Weights weights) override;
  std::vector<std::shared_ptr<nn::Module>> loraLayers() const override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::optional<ToolCallFormat> toolCallFormat() const override;
  // Whether a parameter (by its dotted name) may be cast to another floating type: false for the
  // routers' selection bias and the state-space decay ("e_score_correction_bias", "A_log"),
  // which keep the precision they were stored in; true for every other name.
  std::function<bool(std::string_view name)> castPredicate() const;

  NemotronHConfiguration configuration;
  std::shared_ptr<NemotronHBackbone> backbone;  // "backbone"
  std::shared_ptr<nn::Linear> lmHead;           // "lm_head", untied only

 private:
  std::vector<int> kvHeads_;
};

}  // namespace VantrelLLM
