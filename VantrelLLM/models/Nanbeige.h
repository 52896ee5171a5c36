#pragma once

// Nanbeige (model type "nanbeige"): the pre-norm dense decoder whose block stack runs several
// times in a row with the same weights ("loops"), each run of each block with a cache of its
// own, the final norm closing every run (or, with "skip_loop_final_norm", only the last). Tool
// calls in the XML-function format and the tagged Qwen reasoning conventions.

#include <optional>
#include <string_view>
#include <vector>

#include "VantrelCommon/load/ModelConfigurationValidating.h"
#include "VantrelCommon/model/StringOrNumber.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

struct NanbeigeConfiguration : ModelConfigurationValidating {
  int hiddenSize = 0;                                 // "hidden_size"
  int hiddenLayers = 0;                               // "num_hidden_layers"
  int intermediateSize = 0;                           // "intermediate_size"
  int attentionHeads = 0;                             // "num_attention_heads"
  float rmsNormEps = 0;                               // "rms_norm_eps"
  int vocabularySize = 0;                             // "vocab_size"
  int kvHeads = 0;                                    // "num_key_value_heads"
  std::optional<int> headDim;                         // "head_dim"; absent: hidden / heads
  std::optional<int> maxPositionEmbeddings;           // "max_position_embeddings"
  float ropeTheta = 10000;                            // "rope_theta"
  std::optional<StringOrNumberMap> ropeScaling;       // "rope_scaling"
  bool attentionBias = false;                         // "attention_bias"
  bool mlpBias = false;                               // "mlp_bias"
  bool tieWordEmbeddings = false;                     // "tie_word_embeddings"
  int numLoops = 1;                                   // "num_loops"
  std::optional<std::vector<float>> loopLossWeights;  // "loop_loss_weights"
  bool skipLoopFinalNorm = false;                     // "skip_loop_final_norm"
  bool enableDoubleLoopSplit = false;                 // "enable_double_loop_split"
  bool loopShareKV = false;                           // "loop_share_kv"
  bool enableDepthAttention = false;                  // "enable_depth_attention"

  // The rotary scaling against the default set, then the loop features this model does not
  // implement.
  void validateModelConfiguration() const override;
  int resolvedHeadDim() const;
  // Runs of the block stack: entries of loop_loss_weights plus one when it is not empty, else
  // num_loops.
  int loopCount() const;
  DecoderLayout layout() const;
  // The dense limits and a loop count that is not negative and keeps the cache list bounded.
  void checkConstructionLimits() const;

  static const ConfigurationKeys<NanbeigeConfiguration>& keys();
  static NanbeigeConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "NanbeigeConfiguration";
  void encode(json::Encoder& encoder) const;
};

class NanbeigeModel : public DenseDecoderModel {
 public:
  using DenseDecoderModel::operator();

  explicit NanbeigeModel(const NanbeigeConfiguration& configuration);

  // caches: loopCount × layers, run i's cache of block j at i × layers + j.
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache) override;
  // One attention cache per run of each block.
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) override;
  // The key/value heads of each of those caches.
  std::vector<int> kvHeads() const override;
  std::optional<ToolCallFormat> toolCallFormat() const override;
  std::optional<ReasoningConfig> reasoningConfig() const override;

  NanbeigeConfiguration configuration;
  int numLoops;
  bool skipLoopFinalNorm;
};

}  // namespace VantrelLLM
