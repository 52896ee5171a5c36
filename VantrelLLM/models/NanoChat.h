#pragma once

// NanoChat (model type "nanochat"): a small pre-norm decoder whose normalizations carry no
// weights (embeddings, each branch's input, queries and keys after the rotation, the final
// states), with a squared-ReLU MLP, a rotary layer of its own whose frequencies are checkpoint
// parameters and turn each pair the opposite way from the usual rotary embedding, an own output
// head and tanh-capped logits. GPT-style keys ("transformer", "wte", "h", "attn", "c_q").

#include <optional>
#include <string>
#include <string_view>

#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

struct NanoChatConfiguration {
  std::string modelType = "nanochat";  // "model_type"
  int hiddenSize = 0;                  // "hidden_size"
  int hiddenLayers = 0;                // "num_hidden_layers"
  int attentionHeads = 0;              // "num_attention_heads"
  int kvHeads = 0;                     // "num_key_value_heads"; absent: the heads
  int vocabularySize = 0;              // "vocab_size"
  int maxPositionEmbeddings = 0;       // "max_position_embeddings", required, not used
  int intermediateSize = 0;            // "intermediate_size"
  float ropeTheta = 10000;             // "rope_theta"
  float rmsNormEps = 1e-5f;            // "rms_norm_eps"
  float logitsSoftcap = 15.0f;         // "logits_softcap"; 0 or less: no cap

  int headDim() const;
  DecoderLayout layout() const;
  void checkConstructionLimits() const;

  static const ConfigurationKeys<NanoChatConfiguration>& keys();
  static NanoChatConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "NanoChatConfiguration";
  void encode(json::Encoder& encoder) const;
};

// fast::rope with explicit frequencies "freqs" [D / 2] = −θ^(2i / D): the negated wavelengths,
// so pair i of position p turns by −p·θ^(−2i / D). The frequencies are a parameter, replaced by
// the checkpoint's.
class NanoChatRoPE : public nn::RoPELayer {
 public:
  NanoChatRoPE(int dimensions, float base);

  mx::array operator()(const mx::array& x, int offset) override;
  mx::array operator()(const mx::array& x, const mx::array& offsets) override;

  int dimensions;
  mx::array freqs;  // "freqs"
};

// x · rsqrt(mean(x², last axis) + eps) as a layer without parameters.
class ParameterFreeRMSNorm : public nn::UnaryLayer {
 public:
  explicit ParameterFreeRMSNorm(float eps) : eps(eps) {}
  mx::array operator()(const mx::array& x) override;

  float eps;
};

class NanoChatAttention : public DecoderAttention {
 public:
  explicit NanoChatAttention(const NanoChatConfiguration& config);
  // The queries and keys are normalized after the rotation; the cache keeps normalized keys.
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) override;

  float eps;
  std::shared_ptr<nn::Linear> cQ;     // "c_q"
  std::shared_ptr<nn::Linear> cK;     // "c_k"
  std::shared_ptr<nn::Linear> cV;     // "c_v"
  std::shared_ptr<nn::Linear> cProj;  // "c_proj"; the rotary layer is "rope"
};

// c_proj(relu(c_fc(x))²).
class NanoChatMLP : public DecoderMLP {
 public:
  explicit NanoChatMLP(const NanoChatConfiguration& config);
  mx::array operator()(const mx::array& x) override;

  std::shared_ptr<nn::Linear> cFc;    // "c_fc"
  std::shared_ptr<nn::Linear> cProj;  // "c_proj"
};

// h + attn(norm(h)), then + mlp(norm(.)), with the parameter-free norm.
class NanoChatBlock : public DecoderBlock {
 public:
  explicit NanoChatBlock(const NanoChatConfiguration& config);
  mx::array operator()(const mx::array& h, const AttentionMaskMode& mask, KVCache* cache) override;

  float eps;
};

// "wte" and the blocks "h"; the embeddings are normalized before the first block.
class NanoChatModelInner : public DecoderModelInner {
 public:
  explicit NanoChatModelInner(const NanoChatConfiguration& config);
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache) override;
};

// "transformer" and "lm_head"; logits soft-capped.
class NanoChatModel : public DenseDecoderModel {
 public:
  using DenseDecoderModel::operator();

  explicit NanoChatModel(const NanoChatConfiguration& config);
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache) override;

  std::string modelType;
  NanoChatConfiguration config;
};

// x · rsqrt(mean(x², last axis) + eps) in x's element type, without weights.
mx::array parameterFreeRMSNorm(const mx::array& x, float eps);

}  // namespace VantrelLLM
