#pragma once

// Gemma4Text (model type "gemma4_text"): the text decoder of the Gemma 4 family. Two kinds of
// layer by "layer_types": sliding layers with head_dim, a plain rotary embedding and a window;
// every other layer global, with global_head_dim and a proportional rotary embedding over the
// rotated fraction of the head. Queries and keys have learned per-head RMS norms, values a
// weightless one, so the attention scale is 1; on global layers with "attention_k_eq_v" the
// values are the key projection itself (before its norm and rotation), with their own KV-head
// count. The last num_kv_shared_layers layers own no keys, values or cache: they attend over the
// state (regular or quantized) and the rotary offset that the last earlier layer of their kind
// produced in the same pass. Optionally a mixture-of-experts branch beside the dense MLP of
// every layer; every layer ends with a gated per-layer input and a learned scalar. Plain RMS
// norms (the stored weight, not 1 + w); logits soft-capped.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/cache/KVCache.h"
#include "VantrelCommon/kernels/SwitchLayers.h"
#include "VantrelCommon/model/AttentionMaskMode.h"
#include "VantrelCommon/model/StringOrNumber.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/LLMModel.h"
#include "VantrelLLM/SharedKVAttention.h"
#include "nn/Embedding.h"
#include "nn/Linear.h"
#include "nn/Normalization.h"
#include "nn/RoPE.h"

namespace VantrelLLM {

struct Gemma4TextConfiguration {
  std::string modelType = "gemma4_text";      // "model_type"
  int hiddenSize = 1536;                      // "hidden_size"
  int numHiddenLayers = 35;                   // "num_hidden_layers"
  int intermediateSize = 6144;                // "intermediate_size"
  int numAttentionHeads = 8;                  // "num_attention_heads"
  int headDim = 256;                          // "head_dim", sliding layers
  int globalHeadDim = 512;                    // "global_head_dim", every other layer
  float globalPartialRotaryFactor = 0.25f;    // "global_partial_rotary_factor", unused
  float rmsNormEps = 1e-6f;                   // "rms_norm_eps", must be 1e-6
  int vocabSize = 262144;                     // "vocab_size"
  int vocabSizePerLayerInput = 262144;        // "vocab_size_per_layer_input"
  int numKeyValueHeads = 1;                   // "num_key_value_heads"
  std::optional<int> numGlobalKeyValueHeads;  // "num_global_key_value_heads"
  int numKvSharedLayers = 20;                 // "num_kv_shared_layers"
  int hiddenSizePerLayerInput = 256;          // "hidden_size_per_layer_input", < 1 none
  int slidingWindow = 512;                    // "sliding_window"
  int slidingWindowPattern = 5;               // "sliding_window_pattern"
  int maxPositionEmbeddings = 131072;         // "max_position_embeddings", unused
  bool attentionKeqV = false;                 // "attention_k_eq_v"
  float finalLogitSoftcapping = 30;           // "final_logit_softcapping"
  bool useDoubleWideMlp = true;               // "use_double_wide_mlp"
  bool enableMoEBlock = false;                // "enable_moe_block"
  std::optional<int> numExperts;              // "num_experts"
  std::optional<int> topKExperts;             // "top_k_experts"
  std::optional<int> moeIntermediateSize;     // "moe_intermediate_size"
  std::vector<std::string> layerTypes;        // "layer_types", else from the pattern
  bool tieWordEmbeddings = true;              // "tie_word_embeddings"
  std::optional<std::map<std::string, StringOrNumberMap>> ropeParameters;  // "rope_parameters"
  // The GELU of the MLPs: only the tanh approximation is built, another name is refused.
  std::optional<std::string> hiddenActivation;  // "hidden_activation"

  // From "rope_parameters" while decoding; not keys.
  float slidingRopeTheta = 10000;
  float fullRopeTheta = 1000000;
  float fullPartialRotaryFactor = 1.0f;

  // F: the first KV-shared layer, num_hidden_layers - num_kv_shared_layers.
  int firstKvSharedLayerIdx() const { return numHiddenLayers - numKvSharedLayers; }
  bool isKvSharedLayer(int layer) const;
  // The layer whose keys and values each layer attends over: itself, or for a KV-shared layer
  // the last layer before F of its type (itself when there is none).
  std::vector<int> previousKvs() const;
  // Refuses with ModelFactoryError what no model can be built from (see the .cpp).
  void checkConstructionLimits() const;

  static const ConfigurationKeys<Gemma4TextConfiguration>& keys();
  // The keys of the container; without "layer_types" a sliding_window_pattern below 1 is a
  // dataCorrupted error.
  static Gemma4TextConfiguration decode(const json::KeyedContainer& container);
  static Gemma4TextConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "Gemma4TextConfiguration";
  void encode(json::Encoder& encoder) const;
};

using RMSNormNoScale = RMSNoScale;

class Gemma4Attention : public nn::Module {
 public:
  Gemma4Attention(const Gemma4TextConfiguration& config, int layerIdx);
  // x [B, T, H] -> [B, T, H]. With shared the layer attends over that state at its offset and
  // touches neither its cache nor projections; else it stores its keys and values in cache and,
  // with produced, hands what the cache returned (and its offset) on.
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache,
                       const SharedKVStep* shared, std::optional<SharedKVStep>* produced);

  int layerIdx;
  std::string layerType;
  bool isSliding;
  int effectiveHeadDim;
  int nHeads;
  int nKvHeads;
  bool useKeqV;
  float scale = 1.0f;
  std::shared_ptr<nn::Linear> qProj;      // "q_proj" H -> Nq * D
  std::shared_ptr<nn::Linear> kProj;      // "k_proj" H -> Nkv * D, not on KV-shared layers
  std::shared_ptr<nn::Linear> vProj;      // "v_proj" H -> Nkv * D, neither on k_eq_v layers
  std::shared_ptr<nn::Linear> oProj;      // "o_proj" Nq * D -> H
  std::shared_ptr<nn::RMSNorm> qNorm;     // "q_norm" [D]
  std::shared_ptr<nn::RMSNorm> kNorm;     // "k_norm" [D], not on KV-shared layers
  std::shared_ptr<RMSNormNoScale> vNorm;  // no parameters
  std::shared_ptr<nn::RoPELayer> rope;    // no parameters
};

// down(gelu_tanh(gate(x)) * up(x)); twice intermediate_size wide on KV-shared layers with
// use_double_wide_mlp.
class Gemma4MLP : public nn::UnaryLayer {
 public:
  Gemma4MLP(const Gemma4TextConfiguration& config, int layerIdx);
  mx::array operator()(const mx::array& x) override;

  std::shared_ptr<nn::Linear> gateProj;  // "gate_proj" H -> m
  std::shared_ptr<nn::Linear> upProj;    // "up_proj" H -> m
  std::shared_ptr<nn::Linear> downProj;  // "down_proj" m -> H
};

// The k best experts of each token (in no order) and their weights: the softmax over the chosen
// scores, in float32, times each chosen expert's learned scale.
class Gemma4TextRouter : public nn::Module {
 public:
  explicit Gemma4TextRouter(const Gemma4TextConfiguration& config);
  // x [..., H] -> (indices [..., k] uint32, weights [..., k] float32).
  std::pair<mx::array, mx::array> operator()(const mx::array& x);

  int topKExperts;
  int hiddenSize;
  float rmsNormEps;
  float rootSize;                    // hidden_size^-0.5
  std::shared_ptr<nn::Linear> proj;  // "proj" H -> E
  mx::array scale;                   // "scale" [H] float32
  mx::array perExpertScale;          // "per_expert_scale" [E] float32
};

class Gemma4TextExperts : public nn::Module {
 public:
  explicit Gemma4TextExperts(const Gemma4TextConfiguration& config);
  // x [B, T, H], indices and weights [B, T, k] -> the weighted sum of the experts [B, T, H].
  mx::array operator()(const mx::array& x, const mx::array& indices, const mx::array& weights);

  std::shared_ptr<SwitchGLU> switchGLU;  // "switch_glu"
};

class Gemma4DecoderLayer : public nn::Module {
 public:
  Gemma4DecoderLayer(const Gemma4TextConfiguration& config, int layerIdx);
  // x [B, T, H] and the layer's per-layer input [B, T, P] (absent without them) -> [B, T, H].
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache,
                       const std::optional<mx::array>& perLayerInput, const SharedKVStep* shared,
                       std::optional<SharedKVStep>* produced);

  int layerIdx;
  std::string layerType;
  std::shared_ptr<Gemma4Attention> selfAttn;               // "self_attn"
  std::shared_ptr<Gemma4MLP> mlp;                          // "mlp"
  std::shared_ptr<nn::RMSNorm> inputLayernorm;             // "input_layernorm"
  std::shared_ptr<nn::RMSNorm> postAttentionLayernorm;     // "post_attention_layernorm"
  std::shared_ptr<nn::RMSNorm> preFeedforwardLayernorm;    // "pre_feedforward_layernorm"
  std::shared_ptr<nn::RMSNorm> postFeedforwardLayernorm;   // "post_feedforward_layernorm"
  std::shared_ptr<Gemma4TextRouter> router;                // "router", MoE only
  std::shared_ptr<Gemma4TextExperts> experts;              // "experts", MoE only
  std::shared_ptr<nn::RMSNorm> postFeedforwardLayernorm1;  // "post_feedforward_layernorm_1"
  std::shared_ptr<nn::RMSNorm> postFeedforwardLayernorm2;  // "post_feedforward_layernorm_2"
  std::shared_ptr<nn::RMSNorm> preFeedforwardLayernorm2;   // "pre_feedforward_layernorm_2"
  std::shared_ptr<nn::Linear> perLayerInputGate;           // "per_layer_input_gate" H -> P
  std::shared_ptr<nn::Linear> perLayerProjection;          // "per_layer_projection" P -> H
  std::shared_ptr<nn::RMSNorm> postPerLayerInputNorm;      // "post_per_layer_input_norm"
  mx::array layerScalar;                                   // "layer_scalar" [1] float16
};

class Gemma4TextModelInner : public nn::Module {
 public:
  explicit Gemma4TextModelInner(const Gemma4TextConfiguration& config);
  // Token ids [B, T] -> normed hidden states [B, T, H]; cache i serves layer i, the KV-shared
  // layers run without one. A list shorter than F fails with KVCacheError.
  mx::array operator()(const mx::array& ids, const std::optional<KVCacheList>& cache);

  Gemma4TextConfiguration config;
  float embedScale;               // sqrt(hidden_size)
  float perLayerProjectionScale;  // hidden_size^-0.5 with per-layer inputs, else 1
  int hiddenSizePerLayerInput;
  std::vector<int> previousKvs;
  int firstKvSharedLayerIdx;
  std::shared_ptr<nn::Embedding> embedTokens;               // "embed_tokens" [V, H]
  std::vector<std::shared_ptr<Gemma4DecoderLayer>> layers;  // "layers"
  std::shared_ptr<nn::RMSNorm> norm;                        // "norm" [H]
  std::shared_ptr<nn::Embedding> embedTokensPerLayer;       // [Vp, L * P], P >= 1 only
  std::shared_ptr<nn::Linear> perLayerModelProjection;      // H -> L * P, P >= 1 only
  std::shared_ptr<nn::RMSNorm> perLayerProjectionNorm;      // [P], P >= 1 only

 private:
  // [B, T, L, P] combined per-layer inputs.
  mx::array perLayerInputs(const mx::array& ids, const mx::array& h);

  std::vector<bool> handsOn_;  // a layer whose state a later layer attends over
};

class Gemma4TextModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  using LLMModel::operator();
  using LLMModel::sanitize;

  explicit Gemma4TextModel(const Gemma4TextConfiguration& config);
  // Token ids [B, T] -> soft-capped logits [B, T, V].
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache) override;
  // One cache per layer before F: a rotating one of sliding_window on the sliding layers.
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) override;
  // Drops a tied "lm_head", rotary tables and clipping bounds, the key and value tensors of the
  // KV-shared layers; renames the expert tensors and splits the fused gate-up one.
  Weights sanitize(Weights weights) override;
  std::vector<std::shared_ptr<nn::Module>> loraLayers() const override;
  // "num_key_value_heads" for every one of the L layers (the cache list has F entries).
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::optional<ToolCallFormat> toolCallFormat() const override { return ToolCallFormat::gemma4; }

  int vocabularySize;
  Gemma4TextConfiguration config;
  std::shared_ptr<Gemma4TextModelInner> model;  // "model"
  std::shared_ptr<nn::Linear> lmHead;           // "lm_head" H -> V, untied only

 private:
  std::vector<int> kvHeads_;
};

}  // namespace VantrelLLM
