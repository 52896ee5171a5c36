#pragma once

// NanoChat (model type "nanochat"): a small pre-norm decoder whose normalizations carry no
// weights (embeddings, each branch's input, queries and keys after the rotation, the final
// states), with a squared-ReLU MLP, a rotary layer of its own whose frequencies are checkpoint
// parameters and turn each pair the opposite way from the usual rotary embedding, an own output
// head and tanh-capped logits. GPT-style keys ("transformer", "wte", "h", "attn", "c_q").

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

class NanoChatAttention : public nn::Module {
 public:
  explicit NanoChatAttention(const NanoChatConfiguration& config);
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache);

  int numHeads;
  int numKVHeads;
  int headDim;
  float scale;
  float eps;
  std::shared_ptr<nn::Linear> cQ;      // "c_q"
  std::shared_ptr<nn::Linear> cK;      // "c_k"
  std::shared_ptr<nn::Linear> cV;      // "c_v"
  std::shared_ptr<nn::Linear> cProj;   // "c_proj"
  std::shared_ptr<NanoChatRoPE> rope;  // "rope"
};

// c_proj(relu(c_fc(x))²).
class NanoChatMLP : public nn::UnaryLayer {
 public:
  explicit NanoChatMLP(const NanoChatConfiguration& config);
  mx::array operator()(const mx::array& x) override;

  std::shared_ptr<nn::Linear> cFc;    // "c_fc"
  std::shared_ptr<nn::Linear> cProj;  // "c_proj"
};

class NanoChatBlock : public nn::Module {
 public:
  explicit NanoChatBlock(const NanoChatConfiguration& config);
  mx::array operator()(const mx::array& h, const AttentionMaskMode& mask, KVCache* cache);

  float eps;
  std::shared_ptr<NanoChatAttention> attention;  // "attn"
  std::shared_ptr<NanoChatMLP> mlp;              // "mlp"
};

class NanoChatModelInner : public nn::Module {
 public:
  explicit NanoChatModelInner(const NanoChatConfiguration& config);
  // Normalized states after the blocks.
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache);

  float eps;
  std::shared_ptr<nn::Embedding> embedTokens;          // "wte"
  std::vector<std::shared_ptr<NanoChatBlock>> layers;  // "h"
};

class NanoChatModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  using LLMModel::operator();

  explicit NanoChatModel(const NanoChatConfiguration& config);

  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<std::shared_ptr<nn::Module>> loraLayers() const override;

  int vocabularySize;
  std::string modelType;
  NanoChatConfiguration config;
  std::shared_ptr<NanoChatModelInner> transformer;  // "transformer"
  std::shared_ptr<nn::Linear> lmHead;               // "lm_head"

 private:
  std::vector<int> kvHeads_;
};

// x · rsqrt(mean(x², last axis) + eps) in x's element type, without weights.
mx::array parameterFreeRMSNorm(const mx::array& x, float eps);

}  // namespace VantrelLLM
