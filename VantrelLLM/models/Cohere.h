#pragma once

// Cohere (model type "cohere"): the parallel dense decoder. One layer norm per block feeds both
// the attention and the gated MLP, whose outputs join the residual together; the rotary
// embedding always rotates adjacent pairs; the head is always the embedding table, its logits
// multiplied by "logit_scale". The layer norms take their bias from the checkpoint when it has
// one (the published checkpoints have none).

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
  std::optional<StringOrNumberMap> ropeScaling;  // "rope_scaling": kept, not used
  float logitScale = 0;                          // "logit_scale"

  DecoderLayout layout() const;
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

// n = input_layernorm(h); h + attention(n) + mlp(n).
class CohereTransformerBlock : public DecoderBlock {
 public:
  CohereTransformerBlock(const DecoderLayout& layout, float layerNormEps);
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
