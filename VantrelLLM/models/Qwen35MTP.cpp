/*
 * Builds the prediction head, runs it over token embeddings paired with the target's hidden
 * states, and carries drafting state from round to round. With state, makeState comes first, then
 * prepareDrafterState fills the head caches from the prompt and samples a seed; each round
 * draftBlock hands that seed out and commitDrafterState brings the caches in line with what the
 * target accepted and samples the next one. nextPosition and proposalAppended in the shared state
 * tie these calls together, so they must follow the cache contents exactly. The draftBlock
 * overload without state works on caches of its own and leaves nothing behind.
 */
#include "VantrelLLM/models/Qwen35MTP.h"

#include <mlx/ops.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "VantrelCommon/cache/KVCacheMask.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/PromptCacheTrimming.h"
#include "VantrelCommon/generate/iterators/QwenMTP.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelLLM/DenseDecoder.h"
#include "VantrelLLM/models/Qwen35.h"
#include "VantrelLLM/models/Qwen35Text.h"
#include "runtime/Fatal.h"

namespace VantrelLLM {

namespace {

// The head's layers: all full attention, numbered within the head. A configuration no head can
// be built from is refused here, before any layer is made: a hostile layer count must not
// exhaust memory.
Qwen35TextConfiguration headConfiguration(Qwen35TextConfiguration configuration) {
  if (configuration.mtpNumHiddenLayers > kMaximumDecoderLayers) {
    throw ModelFactoryError::invalidConfiguration(
        "Qwen35MTPDraftModel: mtp_num_hidden_layers must be at most " +
        std::to_string(kMaximumDecoderLayers) + ", got " +
        std::to_string(configuration.mtpNumHiddenLayers));
  }
  // A configured count of 0 still gives one layer, and 3 gives 3. The target's own layer count is
  // overwritten here, so the limit check below judges the size of the head.
  configuration.hiddenLayers = std::max(configuration.mtpNumHiddenLayers, 1);
  configuration.fullAttentionInterval = 1;
  configuration.checkConstructionLimits();
  return configuration;
}

// Positions [begin, end) of axis 1, every other axis whole.
mx::array positions(const mx::array& a, int begin, int end) {
  mx::Shape start(a.ndim(), 0);
  mx::Shape stop = a.shape();
  start[1] = begin;
  stop[1] = end;
  return mx::slice(a, start, stop);
}

void refuse(const std::string& message) {
  throw std::invalid_argument("Qwen35MTPDraftModel: " + message);
}

// The block size counts the last known token as well as the proposals: a block of 2 holds one
// proposal, and a block of 1 would hold none.
void checkBlockSize(int blockSize) {
  if (blockSize < 2) {
    refuse(
        "a drafted block needs a block size of at least 2 (the last token and one proposal), "
        "got " +
        std::to_string(blockSize));
  }
}

// One head cache per head layer, as makeState gives them.
void checkCaches(const KVCacheList& cache, std::size_t layers) {
  if (cache.size() != layers) {
    refuse("the state holds " + std::to_string(cache.size()) + " caches for " +
           std::to_string(layers) + " head layers");
  }
}

// The hidden states must cover `needed` positions on axis 1 of a [B, L, H] array.
void checkHidden(const mx::array& hidden, int needed, const char* what) {
  // The rank is tested first, so shape(1) is not read from an array that lacks that axis. Extra
  // positions are allowed, since callers slice out what they need.
  if (hidden.ndim() != 3 || hidden.shape(1) < needed) {
    refuse(std::string(what) + " must be [B, L, H] with at least " + std::to_string(needed) +
           " positions");
  }
}

}  // namespace

Qwen35MTPPredictor::Qwen35MTPPredictor(const Qwen35TextConfiguration& c) {
  const Qwen35TextConfiguration head = headConfiguration(c);
  const int H = c.hiddenSize;
  // Without dedicated embeddings the pointer stays null, which is what inputEmbedding tests to
  // fall back on the target's table.
  if (c.mtpUseDedicatedEmbeddings) {
    embedTokens = std::make_shared<nn::Embedding>(c.vocabularySize, H);
    registerModule("embed_tokens", embedTokens);
  }
  fc = std::make_shared<nn::Linear>(2 * H, H, false);
  registerModule("fc", fc);
  for (int i = 0; i < head.hiddenLayers; ++i) {
    layers.push_back(std::make_shared<Qwen35DecoderLayer>(head, i, /*forceFullAttention=*/true));
  }
  registerModules("layers", layers);
  norm = std::make_shared<nn::RMSNorm>(H, c.rmsNormEps);
  preFCNormEmbedding = std::make_shared<nn::RMSNorm>(H, c.rmsNormEps);
  preFCNormHidden = std::make_shared<nn::RMSNorm>(H, c.rmsNormEps);
  registerModule("norm", norm);
  registerModule("pre_fc_norm_embedding", preFCNormEmbedding);
  registerModule("pre_fc_norm_hidden", preFCNormHidden);
}

mx::array Qwen35MTPPredictor::operator()(const mx::array& embeddings, const mx::array& hidden,
                                         const KVCacheList& cache, int positionOffset) {
  // Each half is normalised by its own norm before joining, and the embedding half has to come
  // first because fc's weights are laid out for that order.
  mx::array x =
      (*fc)(mx::concatenate({(*preFCNormEmbedding)(embeddings), (*preFCNormHidden)(hidden)}, -1));
  // A wrong count here is fatal, not an exception; the drafter's stateful calls check theirs with
  // checkCaches before they get this far.
  if (cache.size() != layers.size()) {
    runtime::fatal("Qwen35MTPPredictor: " + std::to_string(cache.size()) + " caches for " +
                   std::to_string(layers.size()) + " head layers");
  }
  for (std::size_t i = 0; i < layers.size(); ++i) {
    // Built from this layer's own cache before the layer runs, because the layer appends to that
    // cache and the mask has to describe the length before that.
    const auto mask = VantrelCommon::createAttentionMask(x, cache[i].get());
    // The two empty arguments, the padding mask and the checkpoint index, serve linear layers, and
    // the head has none.
    x = (*layers[i])(x, mask, std::nullopt, cache[i].get(), positionOffset, std::nullopt);
  }
  // Already normalised, so the target's output head can be applied to the result directly.
  return (*norm)(x);
}

// The caches start empty and are separate objects, one for each layer in order, which is the
// pairing that the predictor's loop relies on.
KVCacheList Qwen35MTPPredictor::makeCache() const {
  KVCacheList cache;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    cache.push_back(std::make_shared<VantrelCommon::KVCacheSimple>());
  }
  return cache;
}

Qwen35MTPDraftModel::Qwen35MTPDraftModel(const Qwen35TextConfiguration& configuration,
                                         bool preconvertedNorms)
    : mtp(std::make_shared<Qwen35MTPPredictor>(configuration)),
      configuration_(configuration),
      preconvertedNorms_(preconvertedNorms) {
  // Registered as "mtp", so the head's parameters keep the "mtp." prefix that the checkpoint uses.
  registerModule("mtp", mtp);
}

Qwen35MTPDraftModel::Qwen35MTPDraftModel(const Qwen35Configuration& configuration,
                                         bool preconvertedNorms)
    : Qwen35MTPDraftModel(configuration.textConfig, preconvertedNorms) {}

// The pointers are borrowed from the target and are valid only while it keeps these modules. They
// are looked up anew in each call and not stored in the drafter.
Qwen35MTPDraftModel::TargetComponents Qwen35MTPDraftModel::targetComponents(
    LanguageModel& target) const {
  Qwen35TextModel* text = dynamic_cast<Qwen35TextModel*>(&target);
  // A wrapping model is unwrapped to its language model; a bare text model was already matched by
  // the first cast. Anything else leaves text null and is refused.
  if (auto wrapper = dynamic_cast<Qwen35Model*>(&target)) text = wrapper->languageModel.get();
  if (!text) {
    throw std::invalid_argument("Qwen35MTPDraftModel requires a Qwen35 target, got " +
                                target.typeName());
  }
  return {text->model->embedTokens.get(), text->lmHead.get()};
}

// Chooses the table for the head's input only. Predicting tokens from its output uses the target's
// components, even when the head has its own embeddings.
nn::Embedding& Qwen35MTPDraftModel::inputEmbedding(const TargetComponents& target) const {
  return mtp->embedTokens ? *mtp->embedTokens : *target.embedTokens;
}

mx::array Qwen35MTPDraftModel::draftBlock(LanguageModel& target, const mx::array& lastToken,
                                          const mx::array& lastHidden, const MTPSharedKV&,
                                          const std::optional<mx::array>&, int queryOffset,
                                          int blockSize, const LogitSampler& sampler) {
  const TargetComponents components = targetComponents(target);
  checkBlockSize(blockSize);
  // These caches are local, so a repeated call starts from empty ones again and no trimming is
  // needed after a rejection.
  const KVCacheList cache = mtp->makeCache();
  return VantrelCommon::draftMTPTokenBlock(
      *components.embedTokens, components.lmHead, inputEmbedding(components), lastToken, lastHidden,
      queryOffset, blockSize, sampler, cache,
      [this](const mx::array& e, const mx::array& h, const KVCacheList& c, int offset) {
        return (*mtp)(e, h, c, offset);
      });
}

MTPDrafterState Qwen35MTPDraftModel::makeState(const std::optional<GenerateParameters>&) {
  MTPDrafterState state;
  // Only the caches are set here; there is no seed until prepareDrafterState has seen a prompt.
  state.cache = mtp->makeCache();
  return state;
}

void Qwen35MTPDraftModel::prepareDrafterState(LanguageModel& target, const mx::array& promptTokens,
                                              const mx::array& targetHidden,
                                              const mx::array& firstBonus,
                                              const std::optional<mx::array>&,
                                              MTPDrafterState& state, const LogitSampler& sampler) {
  const TargetComponents components = targetComponents(target);
  const mx::array p = VantrelCommon::normalizedMTPTokenBatch(promptTokens);
  const mx::array f = VantrelCommon::normalizedMTPColumn(firstBonus);
  const int L = p.shape(-1);
  // An empty prompt leaves the state as it was, without a seed, so a following draftBlock takes
  // the drafting route.
  if (L == 0) return;
  checkHidden(targetHidden, L, "the target's prompt hidden states");
  checkCaches(state.cache, mtp->layers.size());
  // The prompt shifted left by one with the bonus token appended: token t+1 beside hidden t.
  const mx::array x = mx::concatenate({positions(p, 1, L), mx::astype(f, p.dtype())}, 1);
  // For prompt tokens 5, 8, 3 and bonus 9, x is 8, 3, 9 beside hidden states 0, 1, 2. Hidden
  // states past the prompt length are ignored.
  const mx::array h = positions(targetHidden, 0, L);
  const mx::array y = (*mtp)(inputEmbedding(components)(x), h, state.cache, 0);
  // The head has cached L positions starting at 0, so the next one to rotate is L.
  state.nextPosition = L;
  // Only the last output matters for the seed: it comes from the bonus token, so its logits
  // predict the token after that one.
  state.seedHidden = positions(y, L - 1, L);
  state.seedToken = VantrelCommon::sampleMTPSeed(*state.seedHidden, *components.embedTokens,
                                                 components.lmHead, sampler);
  // The seed has been sampled but not fed to the head, so none of its positions are in the caches.
  // The next commit depends on this to know that an accepted seed still has to be fed.
  state.proposalAppended = 0;
}

mx::array Qwen35MTPDraftModel::draftBlock(LanguageModel& target, const mx::array& lastToken,
                                          const mx::array& lastHidden, const MTPSharedKV&,
                                          const std::optional<mx::array>&, int queryOffset,
                                          int blockSize, MTPDrafterState& state,
                                          const LogitSampler& sampler) {
  const TargetComponents components = targetComponents(target);
  if (state.seedToken) {
    // Copied out before the reset, which makes the seed usable once: a second draft without a
    // commit in between has to run the head. This route leaves the caches and nextPosition alone.
    const mx::array seed = *state.seedToken;
    state.seedToken.reset();
    state.seedHidden.reset();
    state.proposalAppended = 0;
    return seed;
  }
  checkBlockSize(blockSize);
  checkCaches(state.cache, mtp->layers.size());
  const mx::array tokens = VantrelCommon::draftMTPTokenBlock(
      *components.embedTokens, components.lmHead, inputEmbedding(components), lastToken, lastHidden,
      queryOffset, blockSize, sampler, state.cache,
      [this](const mx::array& e, const mx::array& h, const KVCacheList& c, int offset) {
        return (*mtp)(e, h, c, offset);
      });
  // Records how many cache positions this draft accounts for, so the commit can take back the
  // rejected ones. A block of 2 counts as one position, and nextPosition moves by the same amount.
  state.proposalAppended = blockSize - 1;
  state.nextPosition += blockSize - 1;
  return tokens;
}

void Qwen35MTPDraftModel::commitDrafterState(LanguageModel& target, const mx::array& targetHidden,
                                             const mx::array& draftTokens, int acceptedCount,
                                             const mx::array& finalToken,
                                             const std::optional<mx::array>&,
                                             MTPDrafterState& state, const LogitSampler& sampler) {
  const TargetComponents components = targetComponents(target);
  const mx::array drafted = VantrelCommon::normalizedMTPTokenBatch(draftTokens);
  const int a = acceptedCount;
  // Both ends are valid: 0 means that the whole block was rejected, the full length that all of it
  // was accepted. Checked before trimming, so a refused call leaves the state intact.
  if (a < 0 || a > drafted.shape(-1)) {
    refuse("accepted " + std::to_string(a) + " of a block of " + std::to_string(drafted.shape(-1)) +
           " drafted tokens");
  }
  // One more than the accepted count, because the final token is paired with the hidden state at
  // position a.
  checkHidden(targetHidden, a + 1, "the target's verification hidden states");
  checkCaches(state.cache, mtp->layers.size());
  // With 1 position appended and 0 accepted, kept is 0 and 1 is trimmed. After a seed round
  // nothing was appended, so kept and excess are both 0 and an accepted seed goes through the loop
  // below.
  const int kept = std::min(state.proposalAppended, a);
  const int excess = state.proposalAppended - kept;
  if (excess > 0) {
    // The head cached positions for proposals the target rejected; what it gave back is what
    // the next rotary position follows.
    state.nextPosition -= VantrelCommon::trimPromptCache(state.cache, excess);
  }
  std::vector<mx::array> tokens;
  std::vector<mx::array> hidden;
  // Drafted token j goes beside hidden state j, the one from the position before it. For a seed 7
  // that was accepted and a final token 4, the head is fed 7, 4 with hidden states 0 and 1; after
  // a rejection it is fed only the final token with hidden state 0.
  for (int j = kept; j < a; ++j) {
    tokens.push_back(positions(drafted, j, j + 1));
    hidden.push_back(positions(targetHidden, j, j + 1));
  }
  // Added in every case, so the head has at least one position to run on. The cast keeps all
  // pieces in the drafted tokens' type when they are joined.
  tokens.push_back(mx::astype(VantrelCommon::normalizedMTPColumn(finalToken), drafted.dtype()));
  hidden.push_back(positions(targetHidden, a, a + 1));
  const mx::array x = mx::concatenate(tokens, 1);
  // Must come after the trim, because both the caches and nextPosition then end at the last kept
  // position and the new tokens continue from there.
  const mx::array y = (*mtp)(inputEmbedding(components)(x), mx::concatenate(hidden, 1), state.cache,
                             state.nextPosition);
  // Advanced only after the run, since the call itself needs the position of the first new token.
  state.nextPosition += x.shape(1);
  const int T = y.shape(1);
  // The last position belongs to the final token, so the seed sampled from it is the proposal for
  // the next round.
  state.seedHidden = positions(y, T - 1, T);
  state.seedToken = VantrelCommon::sampleMTPSeed(*state.seedHidden, *components.embedTokens,
                                                 components.lmHead, sampler);
  state.proposalAppended = 0;
}

Weights Qwen35MTPDraftModel::sanitize(Weights weights) {
  // The last argument asks for the norm shift, hence the negation: norms already at their final
  // scale must not be shifted a second time.
  return VantrelCommon::qwenMTPSanitizeWeights(std::move(weights),
                                               configuration_.mtpNumHiddenLayers,
                                               configuration_.numExperts, !preconvertedNorms_);
}

}  // namespace VantrelLLM
