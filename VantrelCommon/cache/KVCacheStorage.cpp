/*
 * Owns a cache list together with its plan and the count of tokens processed, and moves the count
 * as positions are committed, trimmed or rewound. A speculative round runs from beginRound to
 * commit or rollback; while it is open, trimming, copying and starting another round are fatal.
 * The commit leaves a record in lastRound_ from which rewindLastRound can undo some or all of the
 * round, and work that clears this record turns such a rewind into a plain trim.
 */
#include "VantrelCommon/cache/KVCacheStorage.h"

#include <algorithm>
#include <limits>

#include "VantrelCommon/cache/KVCacheApplication.h"
#include "VantrelCommon/cache/PromptCacheTrimming.h"
#include "VantrelCommon/cache/RotatingKVCache.h"

namespace VantrelCommon {

int inferredProcessedTokenCount(const KVCacheList& cache) {
  const auto leaves = flattenKVCacheLeaves(cache);
  std::optional<int> attention;
  std::optional<int> all;
  for (const auto& leaf : leaves) {
    const int offset = leaf.cache->offset();
    all = all ? std::min(*all, offset) : offset;
    if (classifyLeafCache(leaf) != LeafCacheClass::stateSpace) {
      attention = attention ? std::min(*attention, offset) : offset;
    }
  }
  // State-space offsets matter when there is no attention leaf: attention offsets 12 and 10 beside
  // a state-space offset of 0 give 10. An empty list gives 0.
  return attention.value_or(all.value_or(0));
}

KVCacheStorage::KVCacheStorage(KVCacheList cache, KVCachePlan plan,
                               std::optional<int> processedTokenCount)
    : cache_(std::move(cache)), plan_(std::move(plan)) {
  processedTokenCount_ = processedTokenCount.value_or(inferredProcessedTokenCount(cache_));
  if (processedTokenCount_ < 0) runtime::fatal("KVCacheStorage: negative processed token count");
}

void KVCacheStorage::requireNoOpenRound() const {
  if (openRound_) runtime::fatal("KVCacheStorage: a speculative round is open");
}

void KVCacheStorage::addProcessed(int n) {
  // Comparing against the maximum less n keeps the test itself from overflowing; a negative n is
  // ruled out first for the same reason.
  if (n < 0 || processedTokenCount_ > std::numeric_limits<int>::max() - n) {
    runtime::fatal("KVCacheStorage: processed token count out of range");
  }
  processedTokenCount_ += n;
}

void KVCacheStorage::subtractProcessed(int n) {
  if (n < 0 || n > processedTokenCount_) {
    runtime::fatal("KVCacheStorage: processed token count would become negative");
  }
  processedTokenCount_ -= n;
}

void KVCacheStorage::replace(KVCacheList cache) {
  cache_ = std::move(cache);
  requireNoOpenRound();
  // The recorded slots and restore points belong to the former list.
  lastRound_.reset();
  isApplicationTerminal_ = false;
}

void KVCacheStorage::modifyCache(const std::function<void(KVCacheList&)>& change) {
  change(cache_);
  requireNoOpenRound();
  lastRound_.reset();
  isApplicationTerminal_ = false;
}

void KVCacheStorage::commitProcessedTokens(int n) {
  if (n < 0) runtime::fatal("KVCacheStorage.commitProcessedTokens: negative count");
  addProcessed(n);
  lastRound_.reset();
}

int KVCacheStorage::trim(int n) {
  if (n < 0) runtime::fatal("KVCacheStorage.trim: negative count");
  requireNoOpenRound();
  const int r = trimPromptCache(cache_, n);
  // The processed count follows the number reported as trimmed, which need not be n.
  subtractProcessed(r);
  lastRound_.reset();
  return r;
}

int KVCacheStorage::rewindSpeculative(int n) {
  if (n < 0) runtime::fatal("KVCacheStorage.rewindSpeculative: negative count");
  const int r = rewindSpeculativePromptCache(cache_, n);
  subtractProcessed(r);
  return r;
}

void KVCacheStorage::prepareForIteration(const KVCachePlan& plan) {
  if (!(plan == plan_) || openRound_) {
    runtime::fatal(
        "KVCacheStorage.prepareForIteration: not the storage's plan, or a round is open");
  }
  if (plan_.configuration) validateKVCacheCompatibility(cache_, *plan_.configuration);
  lastRound_.reset();
  isApplicationTerminal_ = false;
}

bool KVCacheStorage::nativeAttentionOffsetsAreAligned() const {
  for (const auto& leaf : flattenKVCacheLeaves(cache_)) {
    // State-space leaves are passed over, so a list without attention leaves counts as aligned.
    if (classifyLeafCache(leaf) == LeafCacheClass::stateSpace) continue;
    if (leaf.cache->offset() != processedTokenCount_) return false;
  }
  return true;
}

int KVCacheStorage::emittedLength(int leafIndex) const {
  if (leafIndex < 0 || leafIndex >= static_cast<int>(cache_.size())) return processedTokenCount_;
  // With 700 tokens processed, a cache bounded at 512 gives 512 and an unbounded one 700.
  auto m = cache_[leafIndex]->maxSize();
  return m ? std::min(processedTokenCount_, *m) : processedTokenCount_;
}

std::unique_ptr<KVCacheStorage> KVCacheStorage::copy() const {
  requireNoOpenRound();
  KVCacheList copies;
  for (const auto& c : cache_) copies.push_back(c->copy());
  // The round record is not carried over, so rewindLastRound on the copy starts out as a plain
  // trim.
  auto storage = std::make_unique<KVCacheStorage>(std::move(copies), plan_, processedTokenCount_);
  storage->isApplicationTerminal_ = isApplicationTerminal_;
  return storage;
}

std::shared_ptr<KVCacheRound> KVCacheStorage::beginRound(int maximumPositions) {
  requireNoOpenRound();
  const auto leaves = flattenKVCacheLeaves(cache_);
  if (leaves.size() != cache_.size()) return nullptr;
  auto round = std::make_shared<KVCacheRound>();
  round->maximumPositions = maximumPositions;
  for (size_t i = 0; i < leaves.size(); ++i) {
    // Equal counts do not prove a flat list, as one entry could yield two leaves and another none.
    // In a flat list the slot names the same cache in cache_, on which rewindLastRound relies.
    if (leaves[i].path.size() != 1) return nullptr;
    const int slot = static_cast<int>(i);
    switch (classifyLeafCache(leaves[i])) {
      case LeafCacheClass::stateSpace:
        return nullptr;
      case LeafCacheClass::rotating:
        round->strategies.push_back(std::make_shared<RotatingRoundStrategy>(
            slot, std::static_pointer_cast<RotatingKVCache>(leaves[i].cache)));
        break;
      default:
        // Asked before any position is appended, because the rejected tail of such a leaf is
        // removed by trimming it back.
        if (!leaves[i].cache->isTrimmableAfter(maximumPositions)) return nullptr;
        round->strategies.push_back(
            std::make_shared<AppendOnlyRoundStrategy>(slot, leaves[i].cache));
        break;
    }
  }
  for (const auto& strategy : round->strategies) round->caches.push_back(strategy->cache());
  // The storage is unchanged up to here, so a null result above leaves the earlier round's record
  // usable.
  lastRound_.reset();
  openRound_ = round;
  return round;
}

KVCacheRoundCommit KVCacheStorage::commit(const std::shared_ptr<KVCacheRound>& round,
                                          int retaining) {
  if (!openRound_ || round != openRound_)
    runtime::fatal("KVCacheStorage.commit: not the open round");
  // The first leaf speaks for all of them, which holds as long as the model call gives every leaf
  // the same positions.
  const int staged =
      round->strategies.empty() ? 0 : round->strategies.front()->stagedPositionCount();
  if (retaining < 0 || retaining > staged) {
    runtime::fatal("KVCacheStorage.commit: retained count outside the staged positions");
  }
  CompletedRound completed{retaining, {}};
  for (const auto& strategy : round->strategies) {
    // The restore point has to come before the leaf's commit, which changes the ring it captures.
    completed.leaves.push_back({strategy->slot(), strategy->restorePoint(retaining)});
    strategy->commit(retaining);
  }
  addProcessed(retaining);
  openRound_.reset();
  // Kept also without restore points, so a later rewind never reaches behind this round.
  lastRound_ = std::move(completed);
  KVCacheRoundCommit result{retaining, staged - retaining, {}};
  for (const auto& strategy : round->strategies) {
    auto m = strategy->maxSize();
    result.emittedLengths.push_back(m ? std::min(strategy->offset(), *m) : strategy->offset());
  }
  return result;
}

KVCacheRoundCommit KVCacheStorage::rollback(const std::shared_ptr<KVCacheRound>& round) {
  // The round is recorded with nothing committed, so a rewind right after it returns 0 instead of
  // trimming older positions.
  return commit(round, 0);
}

int KVCacheStorage::rewindLastRound(int n) {
  if (n < 0) runtime::fatal("KVCacheStorage.rewindLastRound: negative count");
  requireNoOpenRound();
  if (n == 0) return 0;
  // A round forgotten by later work (a plan conversion, processed tokens) leaves a plain trim.
  if (!lastRound_) return trim(n);
  const int c = lastRound_->committedPositions;
  if (c < 1) return 0;
  const int m = std::min(c, n);
  bool restorable = true;
  // The leaves are checked before one is touched, so a leaf that cannot be rewound does not leave
  // others already changed.
  for (const auto& rewind : lastRound_->leaves) {
    if (rewind.slot < 0 || rewind.slot >= static_cast<int>(cache_.size())) {
      restorable = false;
      break;
    }
    const auto& cache = *cache_[rewind.slot];
    if (rewind.point ? !rewind.point->canRestore(cache) : !cache.isTrimmable()) {
      restorable = false;
      break;
    }
  }
  // A rewound round stays recorded with nothing left in it, so that asking again never reaches
  // behind it.
  if (!restorable) {
    const int r = trim(m);
    lastRound_ = CompletedRound{0, {}};
    return r;
  }
  for (const auto& rewind : lastRound_->leaves) {
    auto& cache = *cache_[rewind.slot];
    if (rewind.point) {
      // After 4 committed positions, a rewind of 3 restores the state before the round and replays
      // 1.
      rewind.point->restore(cache, c - m);
    } else if (cache.trim(m) != m) {
      // Any other count would leave this leaf's offset apart from the rest and from the processed
      // count.
      runtime::fatal("KVCacheStorage.rewindLastRound: a leaf trimmed other than asked");
    }
  }
  subtractProcessed(m);
  lastRound_ = CompletedRound{0, {}};
  return m;
}

}  // namespace VantrelCommon
