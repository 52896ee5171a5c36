#pragma once

// Building and running a Qwen-style multi-token-prediction head independently of the
// architecture: picking the head's tensors (named "mtp.") out of a full checkpoint into the
// layout of its modules, drafting a block of tokens autoregressively with the head, sampling a
// token from a hidden state through the output projection, and the two token shapes the head
// works with. Nothing here evaluates: the results are lazy arrays.

#include <mlx/array.h>

#include <functional>

#include "VantrelCommon/cache/KVCache.h"
#include "VantrelCommon/generate/sampling/LogitSampler.h"
#include "VantrelCommon/model/LanguageModel.h"
#include "nn/Embedding.h"
#include "nn/Linear.h"

namespace VantrelCommon {

// Keeps only the "mtp." entries; per layer (at least one) stacks per-expert projections into
// "switch_mlp" tensors (when numExperts > 0 and expert 0's up projection is present), splits a
// fused "experts.gate_up_proj" along axis -2 and renames a fused "experts.down_proj"; with
// shiftNormWeights adds 1 to every one-dimensional norm weight of the head. A projection whose
// per-expert set is incomplete keeps its per-expert names, so loading refuses the checkpoint with
// the names it cannot place.
Weights qwenMTPSanitizeWeights(Weights weights, int mtpNumHiddenLayers, int numExperts,
                               bool shiftNormWeights);

// The head's step: (input embeddings [B, 1, H], previous hidden [B, 1, H], caches, position)
// -> new hidden [B, 1, H].
using MTPHeadForward = std::function<mlx::core::array(
    const mlx::core::array&, const mlx::core::array&, const KVCacheList&, int)>;

// Drafts blockSize - 1 tokens after lastToken ([B] or [B, 1]) from lastHidden, step i at
// position queryOffset + i; the output projection is lmHead, or the target embedding tied.
// Returns [B, blockSize - 1]. A block size below 2 or an empty cache list is a broken caller
// invariant.
mlx::core::array draftMTPTokenBlock(nn::Embedding& targetEmbedTokens, nn::Linear* lmHead,
                                    nn::Embedding& inputEmbedding,
                                    const mlx::core::array& lastToken,
                                    const mlx::core::array& lastHidden, int queryOffset,
                                    int blockSize, const LogitSampler& sampler,
                                    const KVCacheList& cache, const MTPHeadForward& forward);

// A token column [B, 1] sampled from the last position of hidden [B, L, H].
mlx::core::array sampleMTPSeed(const mlx::core::array& hidden, nn::Embedding& targetEmbedTokens,
                               nn::Linear* lmHead, const LogitSampler& sampler);

// [n] -> [1, n]; any other shape unchanged.
mlx::core::array normalizedMTPTokenBatch(const mlx::core::array& tokens);
// As a batch, then its last column as [B, 1].
mlx::core::array normalizedMTPColumn(const mlx::core::array& tokens);

}  // namespace VantrelCommon
