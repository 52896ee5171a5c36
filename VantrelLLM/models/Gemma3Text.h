#pragma once

// Gemma3Text (model types "gemma3" and "gemma3_text"): the text decoder of the third Gemma
// generation. Layer i attends globally when (i + 1) is a multiple of the sliding-window pattern
// and through the sliding window otherwise; the two kinds rotate with their own bases (the global
// one with the optional scaling). Queries and keys get per-head Gemma norms, every block four
// Gemma norms around its sub-layers with the float16-safe residual add, the MLP the tanh GELU
// ("hidden_activation"), the embeddings the factor sqrt(hidden) rounded to bfloat16. Its own
// caches (global layers growing by 1024 positions, sliding ones rotating over the window) and
// its own prefill, whose chunks never exceed the window. A decoding step takes each half of a
// block as one fused operation where the CPU kernels serve it. A multimodal config.json is read
// from its "text_config", a multimodal checkpoint from its "language_model" tensors.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/load/MessageGenerator.h"
#include "VantrelCommon/model/Gemma.h"
#include "VantrelCommon/model/StringOrNumber.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

struct Gemma3TextConfiguration {
  std::string modelType;                         // "model_type", required
  int hiddenSize = 1152;                         // "hidden_size"
  int hiddenLayers = 26;                         // "num_hidden_layers"
  int intermediateSize = 6912;                   // "intermediate_size"
  int attentionHeads = 4;                        // "num_attention_heads"
  int headDim = 256;                             // "head_dim"
  float rmsNormEps = 1e-6f;                      // "rms_norm_eps"
  int vocabularySize = 262144;                   // "vocab_size"
  int kvHeads = 1;                               // "num_key_value_heads"
  float ropeTheta = 1000000;                     // "rope_theta"
  float ropeLocalBaseFreq = 10000;               // "rope_local_base_freq"
  bool ropeTraditional = false;                  // "rope_traditional", not used
  float queryPreAttnScalar = 256;                // "query_pre_attn_scalar"
  int slidingWindow = 512;                       // "sliding_window"
  int slidingWindowPattern = 6;                  // "sliding_window_pattern"
  int maxPositionEmbeddings = 32768;             // "max_position_embeddings"
  std::optional<StringOrNumberMap> ropeScaling;  // "rope_scaling"
  // Keys of published checkpoints that change the arithmetic: the MLP's GELU (tanh when
  // absent), and soft caps, which this decoder does not apply (refused unless absent or null).
  std::optional<std::string> hiddenActivation;         // "hidden_activation"
  std::optional<float> attnLogitSoftcapping;           // "attn_logit_softcapping"
  std::optional<float> finalLogitSoftcapping;          // "final_logit_softcapping"
  std::optional<std::vector<std::string>> layerTypes;  // "layer_types", else the pattern
  // Refused when true: biased projections, attention in both directions.
  std::optional<bool> attentionBias;              // "attention_bias"
  std::optional<bool> useBidirectionalAttention;  // "use_bidirectional_attention"

  // Layer i attends globally: "full_attention" in layer_types when given, else
  // i mod pattern = pattern - 1.
  bool isGlobalLayer(int layer) const;
  nn::GELU::Approximation activation() const;
  DecoderLayout layout() const;
  // Refuses a pattern below 1, layer types fewer than the layers, an unknown activation, soft
  // caps, biases, bidirectional attention and what the layout refuses.
  void checkConstructionLimits() const;

  static const ConfigurationKeys<Gemma3TextConfiguration>& keys();
  // From "text_config" when the top level has it, else from the top level.
  static Gemma3TextConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "Gemma3TextConfiguration";
  // Always flat.
  void encode(json::Encoder& encoder) const;
};

class Gemma3Attention : public DecoderAttention {
 public:
  Gemma3Attention(const Gemma3TextConfiguration& configuration, int layer);
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) override;

  bool isSliding;
  std::shared_ptr<Gemma::RMSNorm> queryNorm;  // "q_norm" [D]
  std::shared_ptr<Gemma::RMSNorm> keyNorm;    // "k_norm" [D]
};

class Gemma3TransformerBlock : public DecoderBlock {
 public:
  Gemma3TransformerBlock(const Gemma3TextConfiguration& configuration, int layer);
  mx::array operator()(const mx::array& h, const AttentionMaskMode& mask, KVCache* cache) override;

  std::shared_ptr<Gemma::RMSNorm> inputNorm;            // "input_layernorm"
  std::shared_ptr<Gemma::RMSNorm> postAttentionNorm;    // "post_attention_layernorm"
  std::shared_ptr<Gemma::RMSNorm> preFeedforwardNorm;   // "pre_feedforward_layernorm"
  std::shared_ptr<Gemma::RMSNorm> postFeedforwardNorm;  // "post_feedforward_layernorm"
  std::shared_ptr<Gemma::GELUGatedMLP> gatedMLP;        // "mlp"
};

// embed_tokens(x) * sqrt(hidden) (the factor rounded to bfloat16), the blocks, the final norm.
class Gemma3Model : public DecoderModelInner {
 public:
  explicit Gemma3Model(const Gemma3TextConfiguration& configuration);
  mx::array embed(const mx::array& tokens) override;

 private:
  float scale_;
};

class Gemma3TextModel : public DenseDecoderModel {
 public:
  using DenseDecoderModel::prepare;

  explicit Gemma3TextModel(const Gemma3TextConfiguration& configuration);

  // The "language_model" tensors when the checkpoint has them (the rest dropped), the
  // embedding and head cut to the vocabulary, the head tied to the embedding when absent.
  Weights sanitize(Weights weights) override;
  // Global layers: the attention cache, growing by 1024 positions when it is a plain one;
  // sliding layers: a rotating cache over the window.
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) override;
  // The inner model over chunks of at most the window, keeping at least the last token.
  PrepareResult prepare(const LMInput& input, const KVCacheList& cache,
                        const std::optional<LMOutput::State>& state,
                        const PrefillParameters& prefill) override;

  Gemma3TextConfiguration configuration;
};

// The messages of translation models: with "source_lang_code" and "target_lang_code" strings in
// the additional context, user messages become one structured text part carrying both codes,
// assistant messages keep their text, system and tool messages are left out; otherwise the
// default generator's messages.
class TranslateGemma3MessageGenerator : public MessageGenerator {
 public:
  using MessageGenerator::generate;
  std::vector<MessageDictionary> generate(const UserInput& input) const override;
};

// The line printed for an empty prompt, and the empty remainder it leaves.
PrepareResult emptyPromptPreparation();

}  // namespace VantrelLLM
