#pragma once

// Qwen3.5's text decoder (model type "qwen3_5_text"): embedding, L decoder layers (gated
// DeltaNet linear layers with, every full_attention_interval-th layer, gated full attention),
// final norm and an output head of its own or the tied embedding table. One MambaCache per
// linear layer and one attention cache per attention layer. A single decode token runs as
// compiled segments, each from one attention operation to the next, with only the attentions
// between them; every case the segments cannot serve runs the plain layer-by-layer forward.
// Asked by the multi-token-prediction loop, the forward also publishes its final hidden states
// and the first attention layer's keys and values, and saves a speculative checkpoint in every
// linear layer.

#include <mlx/array.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VantrelCommon/generate/iterators/MTPDrafter.h"
#include "VantrelCommon/kernels/CompiledDecode.h"
#include "VantrelLLM/CompiledTraceStructure.h"
#include "VantrelLLM/LLMModel.h"
#include "VantrelLLM/models/Qwen35DecoderLayer.h"
#include "VantrelLLM/models/Qwen35TextConfiguration.h"
#include "nn/Embedding.h"

namespace VantrelLLM {

class Qwen35TextModelInner : public VantrelCommon::CompiledTraceOwner {
 public:
  explicit Qwen35TextModelInner(const Qwen35TextConfiguration& configuration);

  // tokens [B, S]; cache one per layer (entries may be null); applyNorm: the final norm;
  // checkpointIndex: where every linear layer saves a speculative checkpoint. -> [B, S, H].
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache,
                       bool applyNorm, std::optional<int> checkpointIndex);

  // The segments' path for tokens [B, 1]: hidden states after the final norm, or none (nothing
  // changed) when a cache is missing, of another kind, empty, padded or quantized.
  std::optional<mx::array> compiledDecode(const mx::array& tokens, const KVCacheList& cache);
  std::vector<std::shared_ptr<nn::Module>> decodeSegmentModules(int segment);
  std::vector<mx::array> decodeSegmentBody(int segment, const std::vector<mx::array>& inputs);

  std::shared_ptr<nn::Embedding> embedTokens;               // "embed_tokens" [V, H]
  std::vector<std::shared_ptr<Qwen35DecoderLayer>> layers;  // "layers"
  std::shared_ptr<nn::RMSNorm> norm;                        // "norm" [H]
  int ssmIdx = 0;
  int faIdx;
  std::vector<VantrelCommon::CompiledDecodeSegment> decodeSegments;
  VantrelCommon::CompiledDecodeSegmentCache<Qwen35TextModelInner> compiledSegments;

 private:
  // Drops every trace of the tree when something they were traced over changed.
  void refreshCompiledTraces();

  CompiledTraceStructureWatch structure_;
};

// The "full_attention" keys and values of cache[index] (when its state is two arrays), and its
// offset; empty or none without such a cache.
VantrelCommon::MTPSharedKV sharedKVStates(const std::optional<KVCacheList>& cache, int index);
std::optional<VantrelCommon::MTPSharedKVIntegers> sharedKVOffsets(
    const std::optional<KVCacheList>& cache, int index);

class Qwen35TextModel : public LLMModel,
                        public KVCacheDimensionProvider,
                        public VantrelCommon::SpeculativeCacheRewindModel {
 public:
  using LLMModel::operator();
  using LLMModel::prepare;
  using LLMModel::sanitize;

  explicit Qwen35TextModel(const Qwen35TextConfiguration& configuration);

  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache) override;
  // With "mtp.emitDrafterState" set: the plain forward (checkpoint at
  // "mtp.cacheCheckpointIndex") and the state entries for the drafter; otherwise the logits only.
  LMOutput operator()(const LMInput::Text& input, const std::optional<KVCacheList>& cache,
                      const std::optional<LMOutput::State>& state) override;
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) override;
  // Fuses the input projections of every gated DeltaNet; the first error is thrown on.
  void prepare() override;
  // "mtp." tensors dropped, the tied head dropped, and for checkpoints whose convolutions are
  // still [C, 1, K]: those moved to [C, K, 1] and the norm scales stored as offsets from 1
  // shifted by 1.
  Weights sanitize(Weights weights) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<std::shared_ptr<nn::Module>> loraLayers() const override;
  std::optional<ReasoningConfig> reasoningConfig() const override;
  std::optional<ToolCallFormat> toolCallFormat() const override;
  int speculativeRewindLimit() const override { return 1; }

  // The output head over hidden states [B, S, H].
  mx::array head(const mx::array& h);

  int vocabularySize;
  std::shared_ptr<Qwen35TextModelInner> model;  // "model"
  Qwen35TextConfiguration configuration;
  std::shared_ptr<nn::Linear> lmHead;  // "lm_head", untied only

 private:
  std::vector<int> kvHeads_;
};

}  // namespace VantrelLLM
