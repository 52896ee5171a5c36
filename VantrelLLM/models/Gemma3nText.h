#pragma once

// Gemma3nText (model type "gemma3n"): the text decoder of the Gemma 3n family. The hidden state
// travels as altup_num_inputs copies of which only the active one passes through attention and
// the MLP; a router predicts every copy before a layer and corrects them after it (its
// coefficients in float32). Beside attention a low-rank residual branch (Laurel); every layer
// adds its own slice of a per-layer embedding to the inactive copies. Attention has RMS norms on
// queries and keys, a weightless one on values, scale 1, a local rotary base on sliding layers;
// the last num_kv_shared_layers layers own no cache and attend over the keys and values the last
// earlier layer of their kind produced in the same forward pass. Marked layers keep only the gate
// activations above mean + multiplier * std (the multiplier the normal quantile of the target
// sparsity). Plain RMS norms (the stored weight, not 1 + w). A multimodal config.json is read
// from its "text_config"; of a multimodal checkpoint only the language model's tensors are kept.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/cache/KVCache.h"
#include "VantrelCommon/model/AttentionMaskMode.h"
#include "VantrelCommon/model/StringOrNumber.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/LLMModel.h"
#include "VantrelLLM/SharedKVAttention.h"
#include "nn/Activations.h"
#include "nn/Embedding.h"
#include "nn/Linear.h"
#include "nn/Normalization.h"
#include "nn/RoPE.h"

namespace VantrelLLM {

struct Gemma3nTextConfiguration {
  std::string modelType = "gemma3n";  // "model_type"
  int hiddenSize = 512;               // "hidden_size"
  int numHiddenLayers = 4;            // "num_hidden_layers"
  IntOrIntArray intermediateSize{
      std::vector<std::int64_t>{8192, 8192, 8192, 8192}};  // "intermediate_size"
  int numAttentionHeads = 8;                               // "num_attention_heads"
  int headDim = 64;                                        // "head_dim"
  float rmsNormEps = 1e-6f;                                // "rms_norm_eps"
  int vocabSize = 262400;                                  // "vocab_size"
  int numKeyValueHeads = 2;                                // "num_key_value_heads"
  int numKvSharedLayers = 0;                               // "num_kv_shared_layers"
  std::optional<float> queryPreAttnScalar;                 // "query_pre_attn_scalar", unused
  int vocabSizePerLayerInput = 262144;                     // "vocab_size_per_layer_input"
  int slidingWindow = 512;                                 // "sliding_window"
  int maxPositionEmbeddings = 32768;                       // "max_position_embeddings"
  float ropeLocalBaseFreq = 10000;                         // "rope_local_base_freq"
  float ropeTheta = 1000000;                               // "rope_theta"
  float finalLogitSoftcapping = 30;                        // "final_logit_softcapping"
  std::optional<std::vector<std::string>> layerTypes{
      {"sliding_attention", "sliding_attention", "sliding_attention", "full_attention"}};
  // "layer_types": the key must be there, null gives none (every layer "global_attention").
  std::optional<std::vector<float>> activationSparsityPattern{
      {0.95f, 0.95f, 0.0f, 0.0f}};               // "activation_sparsity_pattern"
  int hiddenSizePerLayerInput = 256;             // "hidden_size_per_layer_input"
  int altupNumInputs = 4;                        // "altup_num_inputs"
  std::optional<float> altupCoefClip = 120.0f;   // "altup_coef_clip"
  bool altupCorrectScale = true;                 // "altup_correct_scale"
  int altupActiveIdx = 0;                        // "altup_active_idx"
  int laurelRank = 64;                           // "laurel_rank"
  std::optional<StringOrNumberMap> ropeScaling;  // "rope_scaling": refused when present
  std::optional<int> slidingWindowPattern;       // "sliding_window_pattern", unused
  // The MLP's GELU, tanh when absent.
  std::optional<std::string> hiddenActivation;  // "hidden_activation"

  // Entry i of layer_types, "global_attention" without the list.
  std::string layerType(int layer) const;
  nn::GELU::Approximation activation() const;
  // Refuses what no model can be built from: the limits below, and the cache-sharing map's
  // errors ("Layer type 'sliding_attention' not found in layer_types", ...).
  void checkConstructionLimits() const;

  static const ConfigurationKeys<Gemma3nTextConfiguration>& keys();
  static Gemma3nTextConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "Gemma3nTextConfiguration";
  void encode(json::Encoder& encoder) const;
};

// x + post_laurel_norm(linear_right(linear_left(x))).
class Gemma3nTextLaurelBlock : public nn::UnaryLayer {
 public:
  explicit Gemma3nTextLaurelBlock(const Gemma3nTextConfiguration& config);
  mx::array operator()(const mx::array& x) override;

  std::shared_ptr<nn::Linear> linearLeft;       // "linear_left" H -> r
  std::shared_ptr<nn::Linear> linearRight;      // "linear_right" r -> H
  std::shared_ptr<nn::RMSNorm> postLaurelNorm;  // "post_laurel_norm" [H]
};

// What a source layer hands to the KV-shared layers of its kind.
using Gemma3nSharedKV = SharedKVStep;

class Gemma3nAttention : public nn::Module {
 public:
  Gemma3nAttention(const Gemma3nTextConfiguration& config, int layerIdx);
  // x [B, L, H] -> [B, L, H]. A KV-shared layer attends over shared (given by the model);
  // a layer whose keys others share stores them in produced.
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache,
                       const Gemma3nSharedKV* shared, std::optional<Gemma3nSharedKV>* produced);

  bool isSliding;
  int numHeads;
  int numKVHeads;
  int headDim;
  int layerIdx;
  float scale = 1.0f;
  bool isKvSharedLayer;
  std::shared_ptr<nn::Linear> qProj;    // "q_proj"
  std::shared_ptr<nn::Linear> kProj;    // "k_proj"
  std::shared_ptr<nn::Linear> vProj;    // "v_proj"
  std::shared_ptr<nn::Linear> oProj;    // "o_proj"
  std::shared_ptr<nn::RMSNorm> qNorm;   // "q_norm" [D]
  std::shared_ptr<nn::RMSNorm> kNorm;   // "k_norm" [D]
  std::shared_ptr<RMSNoScale> vNorm;    // "v_norm"
  std::shared_ptr<nn::RoPELayer> rope;  // no parameters
};

class Gemma3nMLP : public nn::UnaryLayer {
 public:
  Gemma3nMLP(const Gemma3nTextConfiguration& config, int layerIdx);
  mx::array operator()(const mx::array& x) override;

  int hiddenSize;
  int intermediateSize;
  float activationSparsity;
  std::optional<mx::array> stdMultiplier;  // sqrt(2) * erfinv(2 * sparsity - 1), sparse only
  nn::GELU::Approximation approximation;
  std::shared_ptr<nn::Linear> gateProj;  // "gate_proj" H -> I
  std::shared_ptr<nn::Linear> upProj;    // "up_proj" H -> I
  std::shared_ptr<nn::Linear> downProj;  // "down_proj" I -> H
};

class Gemma3nAltUp : public nn::Module {
 public:
  explicit Gemma3nAltUp(const Gemma3nTextConfiguration& config);
  // x [B, L, H] -> tanh of the router's [B, L, n] in float32.
  mx::array computeRouterModalities(const mx::array& x);
  // [n, B, L, H] -> [n, B, L, H].
  mx::array predict(const mx::array& x);
  mx::array correct(const mx::array& predictions, const mx::array& activated);

  int numInputs;
  int activeIdx;
  std::optional<float> coefClip;
  mx::array correctOutputScale;                 // "correct_output_scale" [H] float32
  std::shared_ptr<nn::Linear> correctionCoefs;  // "correction_coefs" n -> n
  std::shared_ptr<nn::Linear> predictionCoefs;  // "prediction_coefs" n -> n * n
  std::shared_ptr<nn::Linear> modalityRouter;   // "modality_router" H -> n
  std::shared_ptr<nn::RMSNorm> routerNorm;      // "router_norm" [H]
  mx::array routerInputScale;                   // 1 / H float32

 private:
  mx::array coefficients(const nn::Linear& layer) const;
};

class Gemma3nDecoderLayer : public nn::Module {
 public:
  Gemma3nDecoderLayer(const Gemma3nTextConfiguration& config, int layerIdx);
  // Stacked copies [n, B, L, H] and the layer's per-layer input [B, L, P] -> [n, B, L, H].
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache,
                       const mx::array& perLayerInput, const Gemma3nSharedKV* shared,
                       std::optional<Gemma3nSharedKV>* produced);

  int activeIdx;
  bool correctScale;
  std::shared_ptr<Gemma3nAttention> selfAttn;             // "self_attn"
  std::shared_ptr<Gemma3nMLP> mlp;                        // "mlp"
  std::shared_ptr<nn::RMSNorm> inputLayernorm;            // "input_layernorm"
  std::shared_ptr<nn::RMSNorm> postAttentionLayernorm;    // "post_attention_layernorm"
  std::shared_ptr<nn::RMSNorm> preFeedforwardLayernorm;   // "pre_feedforward_layernorm"
  std::shared_ptr<nn::RMSNorm> postFeedforwardLayernorm;  // "post_feedforward_layernorm"
  std::shared_ptr<Gemma3nAltUp> altup;                    // "altup"
  std::shared_ptr<Gemma3nTextLaurelBlock> laurel;         // "laurel"
  std::shared_ptr<nn::Linear> perLayerInputGate;          // "per_layer_input_gate" H -> P
  std::shared_ptr<nn::Linear> perLayerProjection;         // "per_layer_projection" P -> H
  std::shared_ptr<nn::RMSNorm> postPerLayerInputNorm;     // "post_per_layer_input_norm"
};

class Gemma3nLanguageModel : public nn::Module {
 public:
  explicit Gemma3nLanguageModel(const Gemma3nTextConfiguration& config);
  // Token ids [B, L] -> logits [B, L, vocab_size]; cache: one per non-shared layer (fewer fail
  // with KVCacheError).
  mx::array operator()(const mx::array& ids, const std::optional<KVCacheList>& cache);
  // ids -> [B, L, N, P]; ids outside the per-layer vocabulary read row 0.
  mx::array getPerLayerInputs(const mx::array& ids);
  mx::array projectPerLayerInputs(const mx::array& h, const mx::array& perLayerInputs);

  Gemma3nTextConfiguration config;
  int firstKvSharedLayerIdx;
  int firstSlidingIdx;
  int firstFullIdx;
  std::vector<int> layerIdxToCacheIdx;
  std::shared_ptr<nn::Embedding> embedTokens;                        // "embed_tokens" [V, H]
  std::vector<std::shared_ptr<Gemma3nDecoderLayer>> layers;          // "layers"
  std::shared_ptr<nn::Embedding> embedTokensPerLayer;                // [Vp, N * P]
  std::shared_ptr<nn::Linear> perLayerModelProjection;               // H -> N * P
  std::shared_ptr<nn::RMSNorm> perLayerProjectionNorm;               // [P]
  std::vector<std::shared_ptr<nn::Linear>> altupProjections;         // n - 1 of H -> H
  std::vector<std::shared_ptr<nn::Linear>> altupUnembedProjections;  // n - 1 of H -> H
  std::shared_ptr<nn::RMSNorm> norm;                                 // "norm" [H]

 private:
  // Every copy after the first scaled to the magnitude of the first, sqrt(mean(x²)).
  mx::array matchMagnitudes(const mx::array& first, std::vector<mx::array> copies) const;

  std::vector<bool> sharesItsKeys_;  // a layer whose keys later layers attend over
};

class Gemma3nTextModel : public LLMModel {
 public:
  using LLMModel::operator();
  using LLMModel::prepare;
  using LLMModel::sanitize;

  explicit Gemma3nTextModel(const Gemma3nTextConfiguration& config);
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache) override;
  // One cache per layer before the first KV-shared one.
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) override;
  // The whole prompt is left for the first step.
  PrepareResult prepare(const LMInput& input, const KVCacheList& cache,
                        const std::optional<LMOutput::State>& state,
                        const PrefillParameters& prefill) override;
  // "model.language_model." becomes "language_model."; every other tensor (the vision and audio
  // towers) is dropped; the embedding is cut to the vocabulary.
  Weights sanitize(Weights weights) override;
  std::vector<std::shared_ptr<nn::Module>> loraLayers() const override;

  Gemma3nTextConfiguration config;
  std::shared_ptr<Gemma3nLanguageModel> languageModel;  // "language_model"
};

}  // namespace VantrelLLM
