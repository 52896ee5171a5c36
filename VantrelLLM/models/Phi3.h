#pragma once

// Phi3 (model type "phi3"): the pre-norm RMS decoder with one fused query/key/value projection
// and one fused gate/up projection per layer, a rotary embedding over a fraction of each head,
// the long-context ("su", "longrope") rotary embedding when the configuration asks for it (the
// sequence read again when it crosses the original context), and a sliding window over every
// block when "sliding_window" is set.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

// "rope_scaling" of Phi3 and PhiMoE; every key optional.
struct RopeScalingWithFactorArrays {
  std::optional<std::vector<float>> longFactor;   // "long_factor"
  std::optional<std::vector<float>> shortFactor;  // "short_factor"
  std::optional<float> factor;                    // "factor"
  std::optional<std::string> type;                // "type": "linear", "su", "longrope"
  std::optional<float> longMScale;                // "long_mscale": PhiMoE's only
  std::optional<float> shortMScale;               // "short_mscale": PhiMoE's only
  std::optional<float> attentionFactor;           // "attention_factor": LongRoPE's magnitude

  static const ConfigurationKeys<RopeScalingWithFactorArrays>& keys();
  static RopeScalingWithFactorArrays decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "RopeScalingWithFactorArrays";
  void encode(json::Encoder& encoder) const;
};

struct Phi3Configuration {
  int hiddenSize = 0;                                      // "hidden_size"
  int hiddenLayers = 0;                                    // "num_hidden_layers"
  int intermediateSize = 0;                                // "intermediate_size"
  int attentionHeads = 0;                                  // "num_attention_heads"
  float rmsNormEps = 0;                                    // "rms_norm_eps"
  int vocabularySize = 0;                                  // "vocab_size"
  int kvHeads = 0;                                         // "num_key_value_heads"
  float ropeTheta = 10000;                                 // "rope_theta"
  bool ropeTraditional = false;                            // "rope_traditional"
  std::optional<RopeScalingWithFactorArrays> ropeScaling;  // "rope_scaling"
  float partialRotaryFactor = 1.0f;                        // "partial_rotary_factor"
  int maxPositionEmbeddings = 0;                           // "max_position_embeddings", required
  int originalMaxPositionEmbeddings = 0;  // "original_max_position_embeddings", required
  bool tieWordEmbeddings = false;         // "tie_word_embeddings"
  std::optional<int> slidingWindow;       // "sliding_window": every block slides

  int headDimensions() const;  // hidden / heads (0 without heads)
  int ropeDimensions() const;  // partial_rotary_factor * head dimensions, truncated
  // SuScaledRoPE for "su" or "longrope" with both factor lists (of the scaling's
  // "attention_factor" as the magnitude on both sides when given), else the plain embedding at
  // 1 / factor for "linear" with a factor, 1 otherwise.
  std::shared_ptr<nn::RoPELayer> makeRope() const;
  DecoderLayout layout() const;
  void checkConstructionLimits() const;

  static const ConfigurationKeys<Phi3Configuration>& keys();
  static Phi3Configuration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "Phi3Configuration";
  void encode(json::Encoder& encoder) const;
};

// "qkv_proj" (query rows, then key rows, then value rows) and "o_proj".
class Phi3Attention : public DecoderAttention {
 public:
  explicit Phi3Attention(const DecoderLayout& layout);
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) override;

  std::shared_ptr<nn::Linear> qkv;  // "qkv_proj" H -> (Nq + 2 Nkv) * D
};

// The inner model of the decoders with the long-context rotary embedding (Phi3, PhiMoE). Its
// factors and magnitude follow the length a forward reaches, so what a cache holds of a sequence
// within the original context is not what a longer forward computes, in any layer: the token ids
// each cache list took while within the context are kept (until the list is gone), and the call
// that takes the list past it reads the whole sequence again from position 0 into the trimmed
// caches, as transformers does, returning the rows of its own positions. Trimming the caches
// trims the ids. A list whose ids were not all seen here (restored or copied caches) or whose
// caches cannot be trimmed to empty goes on with the positions it holds.
class LongContextDecoderInner : public DecoderModelInner {
 public:
  // switchAt: original_max_position_embeddings when the two sides of it rotate differently, else
  // none (the inner model then is the plain one).
  LongContextDecoderInner(const DecoderLayout& layout, const BlockBuilder& makeBlock,
                          std::shared_ptr<nn::UnaryLayer> finalNorm, std::optional<int> switchAt);
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache) override;

  std::optional<int> switchAt;

 private:
  struct Seen {
    std::weak_ptr<KVCache> cache;   // the list's first cache
    std::vector<mx::array> tokens;  // [B, n] each, in order
    int length = 0;
  };
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// originalMaxPositionEmbeddings when the rotary layer is SuScaledRoPE whose sides differ.
std::optional<int> longContextSwitch(const nn::RoPELayer& rope);

// Throws invalidConfiguration unless both context lengths of a long-context configuration are
// positive.
void checkContextLengths(int maxPositionEmbeddings, int originalMaxPositionEmbeddings,
                         const std::string& context);

class Phi3Model : public DenseDecoderModel {
 public:
  explicit Phi3Model(const Phi3Configuration& configuration);

  Phi3Configuration configuration;
};

}  // namespace VantrelLLM
