#pragma once

// Cohere (model type "cohere"): the parallel dense decoder. One layer norm per block feeds both
// the attention and the gated MLP, whose outputs join the residual together; the rotary
// embedding of the scaling factory always rotates adjacent pairs; with "use_qk_norm" each head of
// the queries and keys is layer-normed; the head is the embedding table unless
// "tie_word_embeddings" is false, its logits multiplied by "logit_scale". The layer norms take
// their bias from the checkpoint when it has one (the published checkpoints have none).

#include <memory>
#include <optional>
#include <string_view>

#include "VantrelCommon/model/StringOrNumber.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

struct CohereConfiguration {
  int hiddenSize = 0;                            // "hidden_size"
  int hiddenLayers = 0;                          // "num_hidden_layers"
  int intermediateSize = 0;                      // "intermediate_size"
  int attentionHeads = 0;                        // "num_attention_heads"; D = hidden / heads
  float layerNormEps = 0;                        // "layer_norm_eps"
  int vocabularySize = 0;                        // "vocab_size"
  int kvHeads = 0;                               // "num_key_value_heads", required
  float ropeTheta = 8000000;                     // "rope_theta"
  bool ropeTraditional = true;                   // "rope_traditional": written, never read
  std::optional<StringOrNumberMap> ropeScaling;  // "rope_scaling", to the rotary factory
  float logitScale = 0;                          // "logit_scale"
  bool tieWordEmbeddings = true;                 // "tie_word_embeddings"
  int maxPositionEmbeddings = 8192;              // "max_position_embeddings"
  bool useQkNorm = false;                        // "use_qk_norm"

  DecoderLayout layout() const;
  // Also validates "rope_scaling" (the factory's types; context
  // "CohereConfiguration.rope_scaling").
  void checkConstructionLimits() const;

  static const ConfigurationKeys<CohereConfiguration>& keys();
  static CohereConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "CohereConfiguration";
  void encode(json::Encoder& encoder) const;
};

// A layer norm with scale and bias that loads from a checkpoint without the bias: it then
// normalizes without one.
class CohereLayerNorm : public nn::LayerNorm {
 public:
  CohereLayerNorm(int dimensions, float eps) : nn::LayerNorm(dimensions, eps) {}
  void updateMissing(const std::string& parameter, nn::Verify verify, const nn::KeyPath& path,
                     const nn::KeyPath& modulePath) override;
};

// The layer norm without bias over the last axis of heads [..., N, D], a scale per head and
// feature ("weight" [N, D]), computed in float32.
class CohereHeadNorm : public nn::Module {
 public:
  CohereHeadNorm(int heads, int headDim, float eps);
  mx::array operator()(const mx::array& x);

  mx::array weight;  // [N, D]
  float eps;
};

// The attention whose query and key heads are normed by "q_norm" and "k_norm" (CohereHeadNorm)
// before the rotation, with use_qk_norm.
class CohereAttention : public DecoderAttention {
 public:
  CohereAttention(const DecoderLayout& layout, float layerNormEps, bool useQkNorm);
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) override;

  std::shared_ptr<CohereHeadNorm> queryNorm;  // "q_norm" [Nq, D], use_qk_norm only
  std::shared_ptr<CohereHeadNorm> keyNorm;    // "k_norm" [Nkv, D], use_qk_norm only
};

// n = input_layernorm(h); h + attention(n) + mlp(n).
class CohereTransformerBlock : public DecoderBlock {
 public:
  explicit CohereTransformerBlock(const CohereConfiguration& configuration);
  mx::array operator()(const mx::array& h, const AttentionMaskMode& mask, KVCache* cache) override;

  std::shared_ptr<CohereLayerNorm> layerNorm;  // "input_layernorm"
};

class CohereModel : public DenseDecoderModel {
 public:
  using DenseDecoderModel::operator();

  explicit CohereModel(const CohereConfiguration& configuration);
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache) override;

  CohereConfiguration configuration;
};

}  // namespace VantrelLLM
