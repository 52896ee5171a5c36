#pragma once

// The multi-token-prediction head of Qwen3.5 checkpoints ("mtp." keys) as a drafter for
// speculative decoding. Given a token and the target's final hidden state at the position
// before it, the head produces a hidden state from which the target's own output head predicts
// the token after it. The drafter owns only the head: it borrows the target's token embedding
// and output head and keeps one growing attention cache per head layer in its state. Each round
// proposes one token, computed ahead inside the previous preparation or commit.

#include <mlx/array.h>

#include <memory>
#include <optional>
#include <vector>

#include "VantrelCommon/cache/KVCache.h"
#include "VantrelCommon/generate/iterators/MTPDrafter.h"
#include "VantrelLLM/models/Qwen35DecoderLayer.h"
#include "VantrelLLM/models/Qwen35TextConfiguration.h"
#include "nn/Embedding.h"
#include "nn/Linear.h"
#include "nn/Normalization.h"

namespace VantrelLLM {

struct Qwen35Configuration;

// Embeddings e [B, T, H] of tokens t+1 and hidden states h [B, T, H] at positions t -> hidden
// states [B, T, H] whose output-head logits predict tokens t+2.
class Qwen35MTPPredictor : public nn::Module {
 public:
  // ModelFactoryError invalidConfiguration for a configuration no head can be built from
  // (mtp_num_hidden_layers above the decoder layer bound, or the layer limits of the text model).
  explicit Qwen35MTPPredictor(const Qwen35TextConfiguration& configuration);

  // Appends T positions to each head cache; more than one position is rotated from
  // positionOffset, a single one from its cache's own offset.
  mx::array operator()(const mx::array& embeddings, const mx::array& hidden,
                       const KVCacheList& cache, int positionOffset);
  // One new plain attention cache per head layer.
  KVCacheList makeCache() const;

  std::shared_ptr<nn::Embedding> embedTokens;  // "embed_tokens" [V, H]; with dedicated embeddings
  std::shared_ptr<nn::Linear> fc;              // "fc" [H, 2·H]: embedding half first
  std::vector<std::shared_ptr<Qwen35DecoderLayer>> layers;  // "layers": full attention only
  std::shared_ptr<nn::RMSNorm> norm;                        // "norm" [H]
  std::shared_ptr<nn::RMSNorm> preFCNormEmbedding;          // "pre_fc_norm_embedding" [H]
  std::shared_ptr<nn::RMSNorm> preFCNormHidden;             // "pre_fc_norm_hidden" [H]
};

// Every operation that takes a target refuses one that is neither a Qwen35TextModel nor a
// Qwen35Model with std::invalid_argument "Qwen35MTPDraftModel requires a Qwen35 target, got
// <type>"; calls outside the drafter's limits (a block below 2, a state without one cache per head
// layer, hidden states shorter than the positions they must pair with, an accepted count outside
// the drafted block) are std::invalid_argument too, before any cache is touched.
class Qwen35MTPDraftModel final : public StatefulMTPDrafterModel {
 public:
  using StatefulMTPDrafterModel::draftBlock;

  // preconvertedNorms: the checkpoint's norm weights already hold their final scale.
  Qwen35MTPDraftModel(const Qwen35TextConfiguration& configuration, bool preconvertedNorms);
  Qwen35MTPDraftModel(const Qwen35Configuration& configuration, bool preconvertedNorms);

  std::optional<int> maximumBlockSize() const override { return 2; }
  bool requiresSharedTargetKV() const override { return false; }
  bool requiresPromptPrefill() const override { return true; }
  bool requiresGreedySampling() const override { return true; }

  // Over new head caches dropped afterwards: [B, blockSize − 1].
  mx::array draftBlock(LanguageModel& target, const mx::array& lastToken,
                       const mx::array& lastHidden, const MTPSharedKV& sharedKV,
                       const std::optional<mx::array>& positionDeltas, int queryOffset,
                       int blockSize, const LogitSampler& sampler) override;

  MTPDrafterState makeState(const std::optional<GenerateParameters>& parameters) override;
  void prepareDrafterState(LanguageModel& target, const mx::array& promptTokens,
                           const mx::array& targetHidden, const mx::array& firstBonus,
                           const std::optional<mx::array>& positionDeltas, MTPDrafterState& state,
                           const LogitSampler& sampler) override;
  // The pending seed [B, 1] when there is one (the head does not run), otherwise
  // [B, blockSize − 1] drafted from lastToken and lastHidden.
  mx::array draftBlock(LanguageModel& target, const mx::array& lastToken,
                       const mx::array& lastHidden, const MTPSharedKV& sharedKV,
                       const std::optional<mx::array>& positionDeltas, int queryOffset,
                       int blockSize, MTPDrafterState& state, const LogitSampler& sampler) override;
  // Trims the positions of rejected proposals from the head caches, feeds the accepted
  // proposals the head has not cached and the final token, and draws the next seed.
  void commitDrafterState(LanguageModel& target, const mx::array& targetHidden,
                          const mx::array& draftTokens, int acceptedCount,
                          const mx::array& finalToken,
                          const std::optional<mx::array>& positionDeltas, MTPDrafterState& state,
                          const LogitSampler& sampler) override;

  using StatefulMTPDrafterModel::sanitize;
  // Only the "mtp." tensors, experts stacked, norm offsets shifted unless preconverted.
  Weights sanitize(Weights weights) override;

  const Qwen35TextConfiguration& configuration() const { return configuration_; }
  bool preconvertedNorms() const { return preconvertedNorms_; }

  std::shared_ptr<Qwen35MTPPredictor> mtp;  // "mtp"

 private:
  struct TargetComponents {
    nn::Embedding* embedTokens;
    nn::Linear* lmHead;  // absent with tied embeddings
  };
  TargetComponents targetComponents(LanguageModel& target) const;
  nn::Embedding& inputEmbedding(const TargetComponents& target) const;

  Qwen35TextConfiguration configuration_;
  bool preconvertedNorms_;
};

}  // namespace VantrelLLM
