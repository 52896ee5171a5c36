#pragma once

// Qwen3Next (model type "qwen3_next"): a hybrid decoder whose every full_attention_interval-th
// layer is a gated full attention (q_proj gives each head its queries and an output gate;
// per-head query and key norms; partial rotary embedding) over a key-value cache, and whose
// other layers are gated DeltaNet linear attentions with a fixed-size state
// (Qwen3NextGatedDeltaNet). The feed-forward block is a routed expert block with a gated
// always-on shared expert, or a dense gated MLP in the layers "mlp_only_layers" and
// "decoder_sparse_step" leave dense. Single-token decoding of a float16 model runs each stretch
// between two attention operations as one compiled graph (Qwen3NextModelInner::compiledDecode)
// and falls back to the layer-by-layer forward whenever that path cannot serve the call.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "VantrelCommon/kernels/CompiledDecode.h"
#include "VantrelCommon/load/ModelConfigurationValidating.h"
#include "VantrelCommon/model/StringOrNumber.h"
#include "VantrelLLM/CompiledTraceStructure.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"
#include "VantrelLLM/GatedDeltaNetSteps.h"
#include "VantrelLLM/SparseMoeBlock.h"
#include "VantrelLLM/models/Qwen3NextGatedDeltaNet.h"

namespace VantrelLLM {

struct Qwen3NextConfiguration : ModelConfigurationValidating {
  std::string modelType = "qwen3_next";          // "model_type"
  int hiddenSize = 0;                            // "hidden_size"
  int hiddenLayers = 0;                          // "num_hidden_layers"
  int intermediateSize = 0;                      // "intermediate_size": of the dense MLPs
  int attentionHeads = 0;                        // "num_attention_heads"
  int linearNumValueHeads = 0;                   // "linear_num_value_heads"
  int linearNumKeyHeads = 0;                     // "linear_num_key_heads"
  int linearKeyHeadDim = 0;                      // "linear_key_head_dim"
  int linearValueHeadDim = 0;                    // "linear_value_head_dim"
  int linearConvKernelDim = 0;                   // "linear_conv_kernel_dim"
  int numExperts = 0;                            // "num_experts"
  int numExpertsPerTok = 0;                      // "num_experts_per_tok"
  int decoderSparseStep = 0;                     // "decoder_sparse_step"
  int sharedExpertIntermediateSize = 0;          // "shared_expert_intermediate_size"
  std::vector<int> mlpOnlyLayers;                // "mlp_only_layers"
  int moeIntermediateSize = 0;                   // "moe_intermediate_size": of one expert
  float rmsNormEps = 0;                          // "rms_norm_eps"
  int vocabularySize = 0;                        // "vocab_size"
  int kvHeads = 0;                               // "num_key_value_heads"
  float ropeTheta = 1000000;                     // "rope_theta"
  float partialRotaryFactor = 1.0f;              // "partial_rotary_factor"
  int maxPositionEmbeddings = 32768;             // "max_position_embeddings"
  bool normTopkProb = false;                     // "norm_topk_prob"
  bool tieWordEmbeddings = false;                // "tie_word_embeddings"
  bool attentionBias = false;                    // "attention_bias"
  std::optional<int> headDimKey;                 // "head_dim"
  std::optional<StringOrNumberMap> ropeScaling;  // "rope_scaling"
  int fullAttentionInterval = 4;                 // "full_attention_interval"
  // "layer_types": when present it must name the layers the interval makes.
  std::optional<std::vector<std::string>> layerTypes;

  // The rotary scaling against the default set, context "Qwen3NextConfiguration.rope_scaling".
  void validateModelConfiguration() const override;
  // Sizes, head counts and layer plans no model can be built from, as
  // ModelFactoryError::invalidConfiguration.
  void checkConstructionLimits() const;

  int headDim() const { return headDimensionsOr(headDimKey, hiddenSize, attentionHeads); }
  // max(1, partial_rotary_factor · head size), truncated.
  int rotaryDimensions() const;
  bool isLinearLayer(int layer) const;
  bool isSparseLayer(int layer) const;
  GatedDeltaNetShape linearShape() const;
  DecoderLayout attentionLayout() const;

  static const ConfigurationKeys<Qwen3NextConfiguration>& keys();
  static Qwen3NextConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "Qwen3NextConfiguration";
  void encode(json::Encoder& encoder) const;
};

// Gated full attention: q_proj H -> 2·n·D (per head its queries, then its output gate), k_proj,
// v_proj, o_proj, per-head "q_norm" and "k_norm".
class Qwen3NextAttention : public DecoderAttention {
 public:
  explicit Qwen3NextAttention(const DecoderLayout& layout);
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) override;

  // Before the attention: queries [B, n, T, D] and keys, values [B, kv, T, D], normed and not
  // yet rotated, and the gate [B, T, n·D].
  std::tuple<mx::array, mx::array, mx::array, mx::array> project(const mx::array& x);
  // After it: o [B, n, T, D] times sigmoid(gate), through o_proj -> [B, T, H].
  mx::array output(const mx::array& o, const mx::array& gate);
};

// The routed experts plus the shared expert scaled by sigmoid("shared_expert_gate").
class Qwen3NextSparseMoeBlock : public SparseMoeBlock {
 public:
  explicit Qwen3NextSparseMoeBlock(const Qwen3NextConfiguration& configuration);
  mx::array operator()(const mx::array& x) override;

  std::shared_ptr<DecoderMLP> sharedExpert;      // "shared_expert" H -> S -> H
  std::shared_ptr<nn::Linear> sharedExpertGate;  // "shared_expert_gate" H -> 1
};

class Qwen3NextDecoderLayer : public nn::Module {
 public:
  Qwen3NextDecoderLayer(const Qwen3NextConfiguration& configuration, int layer);
  // A linear layer reads linearMask and cache as a MambaCache; a full-attention layer
  // attentionMask and its key-value cache.
  mx::array operator()(const mx::array& x, const AttentionMaskMode& attentionMask,
                       const std::optional<mx::array>& linearMask, const KVCachePtr& cache);
  // r + mlp(post_attention_layernorm(r)).
  mx::array feedForward(const mx::array& r);

  bool isLinear;
  std::shared_ptr<Qwen3NextAttention> selfAttn;         // "self_attn", full-attention layers
  std::shared_ptr<Qwen3NextGatedDeltaNet> linearAttn;   // "linear_attn", linear layers
  std::shared_ptr<nn::RMSNorm> inputLayerNorm;          // "input_layernorm"
  std::shared_ptr<nn::RMSNorm> postAttentionLayerNorm;  // "post_attention_layernorm"
  std::shared_ptr<DecoderMLP> mlp;                      // "mlp"
};

// "embed_tokens", "layers", "norm", and the compiled decode segments.
class Qwen3NextModelInner : public CompiledTraceOwner {
 public:
  explicit Qwen3NextModelInner(const Qwen3NextConfiguration& configuration);
  // tokens [B, T] -> final hidden states [B, T, H]; with compiled set, a single token per
  // sequence with caches tries the compiled segments first. May run on several threads at once.
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache,
                       bool compiled);
  // Hidden states after the final norm, or none when a precondition of the compiled path fails
  // (then nothing was changed in the caches).
  std::optional<mx::array> compiledDecode(const mx::array& tokens, const KVCacheList& cache);
  // The flat segment body the compiled traces run (see compiledDecode).
  std::vector<mx::array> decodeSegmentBody(int segment, const std::vector<mx::array>& inputs);
  std::vector<std::shared_ptr<nn::Module>> decodeSegmentModules(int segment);

  std::shared_ptr<nn::Embedding> embedTokens;                  // "embed_tokens"
  std::vector<std::shared_ptr<Qwen3NextDecoderLayer>> layers;  // "layers"
  std::shared_ptr<nn::RMSNorm> norm;                           // "norm"
  int ssmIdx = 0;
  int faIdx = 0;
  std::vector<CompiledDecodeSegment> decodeSegments;
  CompiledDecodeSegmentCache<Qwen3NextModelInner> compiledSegments;

 private:
  // Drops the traces when the modules under the model changed since they were traced (a layer
  // replaced, an adapter switched, the training flag set) by any route, not only updates made
  // through this module.
  void invalidateTracesOfChangedModules();
  CompiledTraceStructureWatch tracedStructure_;
};

class Qwen3NextModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  using LLMModel::operator();
  using LLMModel::sanitize;

  explicit Qwen3NextModel(const Qwen3NextConfiguration& configuration);

  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache) override;
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache,
                       bool compiledDecode);
  // A MambaCache per linear layer, makeAttentionKVCache's cache per full-attention layer.
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) override;
  // The same without parameters: a growing KVCacheSimple per full-attention layer.
  KVCacheList makeCache() const;
  // The head dropped when tied, "mtp." tensors dropped, every layer's per-expert tensors
  // stacked under "mlp.switch_mlp"; a checkpoint in the published layout (convolutions stored
  // [C, 1, K]) also gets its convolutions as [C, K, 1] and 1 added to its RMS norm weights,
  // which it stores as offsets from 1.
  Weights sanitize(Weights weights) override;
  std::vector<std::shared_ptr<nn::Module>> loraLayers() const override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::optional<ToolCallFormat> toolCallFormat() const override;
  std::optional<ReasoningConfig> reasoningConfig() const override;

  int vocabularySize;
  std::shared_ptr<Qwen3NextModelInner> model;  // "model"
  Qwen3NextConfiguration configuration;
  std::shared_ptr<nn::Linear> lmHead;  // "lm_head", untied only

 private:
  std::vector<int> kvHeads_;
};

}  // namespace VantrelLLM
