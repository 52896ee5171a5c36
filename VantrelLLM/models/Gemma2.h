#pragma once

// Gemma2 (model type "gemma2"): the second-generation Gemma decoder. Like Gemma, with four Gemma
// norms per block (each sub-layer's output normed before its residual add), queries scaled by
// query_pre_attn_scalar^-0.5, attention scores soft-capped with a tanh before the mask and a
// precise softmax (computed here, not by the fused attention), soft-capped logits, and, as the
// published checkpoints and transformers have it, every other layer (0, 2, ...) attending
// through "sliding_window" unless "layer_types" says otherwise.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/model/Gemma.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

struct Gemma2Configuration {
  int hiddenSize = 0;                                  // "hidden_size"
  int hiddenLayers = 0;                                // "num_hidden_layers"
  int intermediateSize = 0;                            // "intermediate_size"
  int attentionHeads = 0;                              // "num_attention_heads"
  int headDimensions = 0;                              // "head_dim"
  float rmsNormEps = 0;                                // "rms_norm_eps"
  int vocabularySize = 0;                              // "vocab_size"
  int kvHeads = 0;                                     // "num_key_value_heads"
  float ropeTheta = 10000;                             // "rope_theta"
  bool ropeTraditional = false;                        // "rope_traditional"
  float attnLogitSoftcapping = 0;                      // "attn_logit_softcapping"
  float finalLogitSoftcapping = 0;                     // "final_logit_softcapping"
  float queryPreAttnScalar = 0;                        // "query_pre_attn_scalar"
  std::optional<int> slidingWindow;                    // "sliding_window"
  std::optional<std::vector<std::string>> layerTypes;  // "layer_types"
  std::optional<std::string> hiddenActivation;  // "hidden_activation", exact GELU when absent

  // With a window: the layers "layer_types" marks "sliding_attention", else the even ones.
  std::vector<bool> slidingLayers() const;
  nn::GELU::Approximation activation() const;
  DecoderLayout layout() const;
  void checkConstructionLimits() const;

  static const ConfigurationKeys<Gemma2Configuration>& keys();
  static Gemma2Configuration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "Gemma2Configuration";
  void encode(json::Encoder& encoder) const;
};

// Scores computed here: q·kᵀ·scale, soft-capped, masked, precise softmax, times the values.
class Gemma2Attention : public DecoderAttention {
 public:
  explicit Gemma2Attention(const Gemma2Configuration& configuration);
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) override;

  float logitSoftCap;
};

class Gemma2TransformerBlock : public DecoderBlock {
 public:
  explicit Gemma2TransformerBlock(const Gemma2Configuration& configuration);
  mx::array operator()(const mx::array& h, const AttentionMaskMode& mask, KVCache* cache) override;

  std::shared_ptr<Gemma::GELUGatedMLP> gatedMLP;        // "mlp"
  std::shared_ptr<Gemma::RMSNorm> inputNorm;            // "input_layernorm"
  std::shared_ptr<Gemma::RMSNorm> preFeedforwardNorm;   // "pre_feedforward_layernorm"
  std::shared_ptr<Gemma::RMSNorm> postFeedforwardNorm;  // "post_feedforward_layernorm"
  std::shared_ptr<Gemma::RMSNorm> postAttentionNorm;    // "post_attention_layernorm"
};

// The inner model's masks are explicit arrays from the first layer's cache, each fitted to the
// keys that cache returns (a rotating cache from a bounded KV request keeps fewer than
// offset + L).
class Gemma2ModelInner : public DecoderModelInner {
 public:
  explicit Gemma2ModelInner(const Gemma2Configuration& configuration);
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache) override;
  mx::array embed(const mx::array& tokens) override;

  float hiddenScale;
};

class Gemma2Model : public DenseDecoderModel {
 public:
  using DenseDecoderModel::operator();
  using DenseDecoderModel::sanitize;

  explicit Gemma2Model(const Gemma2Configuration& configuration);
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache) override;
  mx::array logitsAt(const mx::array& tokens, const std::vector<int>& positions) override;
  // Unchanged: a checkpoint with an "lm_head" does not load.
  Weights sanitize(Weights weights) override { return weights; }
  // One cache per layer, as the default list (the window is a mask, not a cache bound).
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) override;
  std::shared_ptr<const MessageGenerator> messageGenerator(const Tokenizer&) const override;

  float logitSoftCap;
  Gemma2Configuration configuration;
};

}  // namespace VantrelLLM
