#pragma once

// GPT-OSS (model type "gpt_oss"): a decoder alternating sliding-window and full-attention
// layers ("layer_types", or sliding first and alternating), biased projections, a learned sink
// logit per attention head joining every softmax (on every cache, quantized ones included),
// YaRN rotary embeddings, and in every layer a mixture of experts: a biased router whose k
// largest logits are turned into weights by a softmax over those k, and experts with a clipped
// SwiGLU over biased projections. The published checkpoints store the experts as MXFP4 blocks
// (32 E2M1 codes with one E8M0 exponent) with gate and up fused and interleaved; they load
// into mxfp4 switch layers as they are, never widened.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/kernels/SwitchLayers.h"
#include "VantrelCommon/load/MessageGenerator.h"
#include "VantrelCommon/model/StringOrNumber.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

struct GPTOSSConfiguration {
  std::string modelType = "gpt_oss";                   // "model_type"
  int hiddenLayers = 36;                               // "num_hidden_layers"
  int localExperts = 128;                              // "num_local_experts"
  int expertsPerToken = 4;                             // "num_experts_per_tok"
  int vocabularySize = 201088;                         // "vocab_size"
  float rmsNormEps = 1e-5f;                            // "rms_norm_eps"
  int hiddenSize = 2880;                               // "hidden_size"
  int intermediateSize = 2880;                         // "intermediate_size": of one expert
  int headDim = 64;                                    // "head_dim"
  int attentionHeads = 64;                             // "num_attention_heads"
  int kvHeads = 8;                                     // "num_key_value_heads"
  int slidingWindow = 128;                             // "sliding_window"
  float ropeTheta = 150000;                            // "rope_theta"
  std::optional<StringOrNumberMap> ropeScaling;        // "rope_scaling": always YaRN
  std::optional<std::vector<std::string>> layerTypes;  // "layer_types"

  // One entry per layer: the given list's first num_hidden_layers entries, else
  // "sliding_attention" and "full_attention" alternating from layer 0.
  std::vector<std::string> resolvedLayerTypes() const;
  DecoderLayout layout() const;
  // The layout's limits, the routing, the rotary settings, and a "layer_types" list shorter
  // than the layer count.
  void checkConstructionLimits() const;

  static const ConfigurationKeys<GPTOSSConfiguration>& keys();
  static GPTOSSConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "GPTOSSConfiguration";
  void encode(json::Encoder& encoder) const;
};

// Attention with a sink logit per query head.
class GPTOSSAttention : public DecoderAttention {
 public:
  explicit GPTOSSAttention(const DecoderLayout& layout);
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) override;

  mx::array sinks;  // "sinks" [Nq] float32
};

class GPTOSSMLPBlock : public DecoderMLP {
 public:
  explicit GPTOSSMLPBlock(const GPTOSSConfiguration& configuration);
  mx::array operator()(const mx::array& x) override;

  int topK;
  std::shared_ptr<nn::Linear> router;                 // "router" H -> E, biased
  std::shared_ptr<VantrelCommon::SwitchGLU> experts;  // "experts": biased gate/up [E, I, H], down
};

// Each message as the default generator gives it, with only the first of several tool calls
// (the chat template renders one call per assistant turn).
class GPTOSSMessageGenerator : public MessageGenerator {
 public:
  using MessageGenerator::generate;
  MessageDictionary generate(const Chat::Message& message) const override;
};

class GPTOSSModel : public DenseDecoderModel {
 public:
  using DenseDecoderModel::sanitize;

  explicit GPTOSSModel(const GPTOSSConfiguration& configuration);

  // A checkpoint already holding "gate_proj.weight" names passes unchanged. Otherwise the
  // experts' "<p>_blocks" [E, N, G, 16] uint8 with "<p>_scales" [E, N, G] uint8 become mxfp4
  // switch layers (codes [E, N, G·4] uint32, the scales as they are; blocks that do not match
  // their scales are nn::UpdateError), dense "gate_up_proj" [E, H, 2I] and "down_proj" [E, I, H]
  // (the transformers layout) are transposed to [E, out, in], and the fused gate and up rows
  // (interleaved: gate at even positions) are split, with their biases.
  Weights sanitize(Weights weights) override;
  std::shared_ptr<const MessageGenerator> messageGenerator(
      const Tokenizer& tokenizer) const override;
  std::optional<ToolCallFormat> toolCallFormat() const override;

  GPTOSSConfiguration configuration;
};

// min(gate, 7) · sigmoid(1.702 · min(gate, 7)) · (clip(up, -7, 7) + 1), compiled shapeless once
// for the process.
mx::array clippedSwiGLU(const mx::array& gate, const mx::array& up);

}  // namespace VantrelLLM
