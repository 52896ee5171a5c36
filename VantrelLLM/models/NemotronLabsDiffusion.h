#pragma once

// NemotronLabsDiffusion (model type "nemotron_labs_diffusion"): a masked-diffusion language model
// on a Llama-shaped pre-norm stack under "encoder", its logits always from "diffusion_head". The
// same weights run two kinds of pass: a causal one, through which the generation loop decodes it
// like any decoder, and a bidirectional one, in which the input sees all of itself and everything
// the caches hold, which fills masked blocks. Queries are multiplied by
// 1 + beta * ln(1 + floor(position / original context)) when "rope_parameters" gives
// "llama_4_scaling_beta" and "original_max_position_embeddings".
//
// The model also carries three greedy decoding loops of its own (NemotronLabsDiffusionLoops.cpp),
// which the generation loop never calls: autoregressive, block diffusion, and linear speculation
// that drafts with the LoRA adapter switched on and verifies with it switched off.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VantrelCommon/model/StringOrNumber.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

struct NemotronLabsDiffusionConfiguration {
  std::string modelType = "nemotron_labs_diffusion";  // "model_type"
  int hiddenSize = 0;                                 // "hidden_size"
  int hiddenLayers = 0;                               // "num_hidden_layers"
  int intermediateSize = 0;                           // "intermediate_size"
  int attentionHeads = 0;                             // "num_attention_heads"
  int kvHeads = 0;                                    // "num_key_value_heads"; absent: the heads
  std::optional<int> headDimensions;                  // "head_dim"; absent: hidden / heads
  float rmsNormEps = 0;                               // "rms_norm_eps"
  int vocabularySize = 0;                             // "vocab_size"
  std::optional<int> maxPositionEmbeddings;           // "max_position_embeddings"
  // "rope_theta"; absent: the numeric "rope_theta" of "rope_parameters", else 1000000.
  float ropeTheta = 1000000;
  std::optional<StringOrNumberMap> ropeParameters;  // "rope_parameters"
  bool attentionBias = false;                       // "attention_bias"
  bool mlpBias = false;                             // "mlp_bias"
  int maskTokenId = 100;                            // "mask_token_id"
  // Carried for the checkpoint's own tools; the loops take their block length as an argument,
  // and neither the paradigm, the window nor the dropout enters the passes.
  int blockSize = 32;                         // "block_size"
  std::string dlmParadigm = "bidirectional";  // "dlm_paradigm"
  std::optional<int> slidingWindow;           // "sliding_window"
  float attentionDropout = 0;                 // "attention_dropout"

  int resolvedHeadDimensions() const;
  // The rotary base: the numeric "rope_theta" of "rope_parameters", else ropeTheta.
  float ropeBase() const;
  // beta and the original context length of the query scale, when "rope_parameters" gives both.
  std::optional<std::pair<float, int>> queryScaling() const;
  DecoderLayout layout() const;
  void checkConstructionLimits() const;

  static const ConfigurationKeys<NemotronLabsDiffusionConfiguration>& keys();
  static NemotronLabsDiffusionConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "NemotronLabsDiffusionConfiguration";
  void encode(json::Encoder& encoder) const;
};

// A call of a decoding loop outside its limits (an empty prompt, ids the model cannot embed,
// counts and block lengths the loop cannot divide, a model without layers).
class NemotronLabsDiffusionError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// q * s after the rotation, s [L, 1] the pass's query scale (none: all ones); keys are not
// scaled.
class NemotronLabsDiffusionAttention : public DecoderAttention {
 public:
  using DecoderAttention::DecoderAttention;
  mx::array operator()(const mx::array& x, const std::optional<mx::array>& s,
                       const AttentionMaskMode& mask, KVCache* cache);
};

using NemotronLabsDiffusionMLP = DecoderMLP;

class NemotronLabsDiffusionDecoderLayer : public DecoderBlock {
 public:
  explicit NemotronLabsDiffusionDecoderLayer(const DecoderLayout& layout);
  mx::array operator()(const mx::array& h, const std::optional<mx::array>& s,
                       const AttentionMaskMode& mask, KVCache* cache);
};

// Embedding, layers and final norm, in causal or bidirectional mode.
class NemotronLabsDiffusionEncoder : public DecoderModelInner {
 public:
  explicit NemotronLabsDiffusionEncoder(const NemotronLabsDiffusionConfiguration& configuration);
  // The causal pass.
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache) override;
  // tokens [B, L] -> normed hidden states [B, L, H]; a bidirectional pass attends without a mask
  // to every cached and every input position.
  mx::array forward(const mx::array& tokens, const std::optional<KVCacheList>& cache,
                    bool bidirectional);

  std::optional<std::pair<float, int>> queryScaling;
};

class NemotronLabsDiffusionModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  using LLMModel::operator();

  // The prompt followed by the generated ids, and the number of model evaluations.
  struct Result {
    std::vector<std::int64_t> tokens;
    int nfe = 0;
  };
  // (the sequence so far, nfe so far)
  using Progress = std::function<void(const std::vector<std::int64_t>& tokens, int nfe)>;

  explicit NemotronLabsDiffusionModel(const NemotronLabsDiffusionConfiguration& configuration);

  // The causal pass: tokens [B, L] and one cache per layer -> logits [B, L, V].
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache) override;
  mx::array logitsAt(const mx::array& tokens, const std::vector<int>& positions) override;
  // The bidirectional pass without caches.
  mx::array bidirectionalLogits(const mx::array& tokens);
  // The bidirectional pass over the input and everything the caches hold; the input's keys and
  // values are appended to the caches.
  mx::array bidirectionalLogits(const mx::array& tokens, const KVCacheList& cache);

  // Drops rotary inverse frequencies and every "base_model." tensor; nothing is renamed.
  Weights sanitize(Weights weights) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<std::shared_ptr<nn::Module>> loraLayers() const override;

  // Sets loraEnabled of every LoRA layer of the model. The layers are searched once and kept
  // until invalidateLoRACache(); a search that finds none is not kept, so adapters applied
  // later are found.
  void setLoRAEnabled(bool enabled);
  void invalidateLoRACache();

  // Greedy autoregressive decoding with the causal pass; stops after an end token (included).
  Result arGenerate(const std::vector<std::int64_t>& promptIds, int maxNewTokens,
                    std::optional<std::int64_t> eosTokenId);
  // Block diffusion: each block of blockLength mask tokens is filled by at most blockLength
  // bidirectional passes, the most confident positions first (threshold > 0: every position at
  // least that probable, at least one; otherwise the schedule of one position per step), then
  // committed to the caches by one causal pass. maxNewTokens must be a multiple of blockLength.
  Result diffusionGenerate(const std::vector<std::int64_t>& promptIds, int maxNewTokens,
                           int blockLength, std::optional<float> threshold,
                           std::optional<std::int64_t> eosTokenId, const Progress& onStep);
  // Linear speculation: the adapter drafts a block by at most blockLength bidirectional passes,
  // the base model verifies it in one causal pass and keeps the agreeing prefix plus its own next
  // token. The adapter switch of every LoRA layer is as before the call on every exit.
  Result linearSpecGenerate(const std::vector<std::int64_t>& promptIds, int maxNewTokens,
                            int blockLength, float threshold,
                            std::optional<std::int64_t> eosTokenId, const Progress& onAccept);

  int vocabularySize;
  NemotronLabsDiffusionConfiguration args;
  std::shared_ptr<NemotronLabsDiffusionEncoder> encoder;  // "encoder"
  std::shared_ptr<nn::Linear> diffusionHead;              // "diffusion_head" H -> V, no bias

 private:
  // The model's LoRA layers, searched as setLoRAEnabled describes.
  std::vector<std::shared_ptr<nn::Module>> adapterLayers();

  std::vector<int> kvHeads_;
  std::optional<std::vector<std::shared_ptr<nn::Module>>> cachedLoraLayers_;
};

}  // namespace VantrelLLM
