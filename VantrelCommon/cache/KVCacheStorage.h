#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "VantrelCommon/cache/KVCache.h"
#include "VantrelCommon/cache/KVCachePlan.h"
#include "VantrelCommon/cache/KVCacheRound.h"

namespace VantrelCommon {

// Owns a model's cache list for one generation: applies the plan as positions accumulate,
// counts processed positions, trims and rewinds, and hosts speculative rounds. Broken caller
// contracts (negative counts, a foreign plan, an open round where none may be) stop the
// process. No internal synchronization: one generation uses it at a time.
class KVCacheStorage {
 public:
  explicit KVCacheStorage(KVCacheList cache, KVCachePlan plan = KVCachePlan::disabled(),
                          std::optional<int> processedTokenCount = std::nullopt);

  const KVCacheList& cache() const { return cache_; }
  // Replaces the list; forgets the last round and makes the plan apply again.
  void replace(KVCacheList cache);
  // Changes the list in place, with the same effects as replace().
  void modifyCache(const std::function<void(KVCacheList&)>& change);
  const KVCachePlan& plan() const { return plan_; }
  bool isApplicationTerminal() const { return isApplicationTerminal_; }
  int processedTokenCount() const { return processedTokenCount_; }
  bool roundIsOpen() const { return openRound_ != nullptr; }

  void commitProcessedTokens(int n);
  int trim(int n);
  int rewindSpeculative(int n);
  // Throws KVCacheConfigurationError when the caches do not fit the plan.
  void prepareForIteration(const KVCachePlan& plan);
  bool nativeAttentionOffsetsAreAligned() const;
  int emittedLength(int leafIndex) const;
  std::unique_ptr<KVCacheStorage> copy() const;

  // Nothing when some leaf cannot stage (a composite or state-space cache, or a leaf that would
  // stop being trimmable).
  std::shared_ptr<KVCacheRound> beginRound(int maximumPositions);
  KVCacheRoundCommit commit(const std::shared_ptr<KVCacheRound>& round, int retaining);
  KVCacheRoundCommit rollback(const std::shared_ptr<KVCacheRound>& round);
  // Removes up to n positions of the last committed round (never older ones); without a
  // recorded round, a plain trim of n.
  int rewindLastRound(int n);

 private:
  friend struct KVCachePlan;

  struct LeafRewind {
    int slot;
    std::shared_ptr<KVCacheLeafRestorePoint> point;
  };
  struct CompletedRound {
    int committedPositions;
    std::vector<LeafRewind> leaves;
  };

  void requireNoOpenRound() const;
  void addProcessed(int n);
  void subtractProcessed(int n);

  KVCacheList cache_;
  KVCachePlan plan_;
  bool isApplicationTerminal_ = false;
  std::shared_ptr<KVCacheRound> openRound_;
  std::optional<CompletedRound> lastRound_;
  int processedTokenCount_ = 0;
};

// The smallest offset among leaves that are not state-space caches (or of all leaves if there
// are none); 0 without leaves.
int inferredProcessedTokenCount(const KVCacheList& cache);

}  // namespace VantrelCommon
