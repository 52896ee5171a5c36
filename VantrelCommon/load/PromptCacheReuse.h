#pragma once

// How a multi-turn session decides, at the start of a turn, whether to keep its caches and
// prefill only the new part, cut them back to the part both agree on, or rebuild them: an
// ordered list of rules, each deciding or declining on the facts of the turn and the caches.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace VantrelCommon {

// Facts about one turn, filled by the caller.
struct PromptCacheTurn {
  std::vector<std::int64_t> promptTokens;  // the whole prompt, from the conversation's start
  bool carriesNewMedia = false;
  bool carriesPreparedMedia = false;
  bool carriesAttentionMask = false;
  bool carriesModelState = false;
  bool isToolResultContinuation = false;
  std::vector<std::int64_t> previousGenerationUncommittedTokens;
  std::optional<int> structuredToolCallCount;
  bool usesSpeculativeDecoding = false;
  bool canSplitPreparedMedia = false;  // the model implements PreparedInputSplitting
};

// What the caches hold, filled by the caller.
struct PromptCacheState {
  std::vector<std::int64_t> cachedTokens;
  int processedTokenCount = 0;
  bool cacheMatchesTokens = false;  // processedTokenCount == cachedTokens.size()
  bool hasDraftCache = false;
  bool draftCacheMatches = false;  // no draft cache, or it processed cachedTokens.size()
  bool cachesTrimmable = false;
};

struct PromptCacheReuseDecision {
  enum class Kind {
    extendCachedPrefix,       // keep the caches, prefill from position; history becomes tokens
    extendWithoutDraftCache,  // the same, letting the draft model's cache go
    appendMedia,              // the same, cutting the prepared input with media at position
    rewind,                   // trim trimCount tokens so position remain, prefill from there
    fillEmptyCache,           // prefill the whole prompt into the existing caches
    rebuild,                  // new caches, the whole prompt
  };

  static PromptCacheReuseDecision extendCachedPrefix(int n, std::vector<std::int64_t> history) {
    return {Kind::extendCachedPrefix, n, 0, std::move(history)};
  }
  static PromptCacheReuseDecision extendWithoutDraftCache(int n,
                                                          std::vector<std::int64_t> history) {
    return {Kind::extendWithoutDraftCache, n, 0, std::move(history)};
  }
  static PromptCacheReuseDecision appendMedia(int n, std::vector<std::int64_t> history) {
    return {Kind::appendMedia, n, 0, std::move(history)};
  }
  static PromptCacheReuseDecision rewind(int commonPrefix, int trimCount) {
    return {Kind::rewind, commonPrefix, trimCount, {}};
  }
  static PromptCacheReuseDecision fillEmptyCache() { return {Kind::fillEmptyCache, 0, 0, {}}; }
  static PromptCacheReuseDecision rebuild() { return {Kind::rebuild, 0, 0, {}}; }

  Kind kind = Kind::rebuild;
  int position = 0;                   // n of the extend cases, the common-prefix length L of rewind
  int trimCount = 0;                  // rewind only
  std::vector<std::int64_t> history;  // the extend cases only
  bool operator==(const PromptCacheReuseDecision&) const = default;
};

// One rule: a decision, or none to decline. Rules are immutable values.
class PromptCacheReuseRule {
 public:
  virtual ~PromptCacheReuseRule() = default;
  virtual std::optional<PromptCacheReuseDecision> decide(const PromptCacheTurn& turn,
                                                         const PromptCacheState& cache) const = 0;
};

// Keeps caches that hold a strict prefix of the prompt, without new media or a mask.
class ExtendCachedPrefixRule : public PromptCacheReuseRule {
 public:
  std::optional<PromptCacheReuseDecision> decide(const PromptCacheTurn& turn,
                                                 const PromptCacheState& cache) const override;
};

// Appends a turn with new media when the model can cut its prepared input and no draft model runs.
class AppendOnlyMediaRule : public PromptCacheReuseRule {
 public:
  std::optional<PromptCacheReuseDecision> decide(const PromptCacheTurn& turn,
                                                 const PromptCacheState& cache) const override;
};

// Never declines: fill empty caches, rewind to the common prefix when it is safe, else rebuild.
class RewindToCommonPrefixRule : public PromptCacheReuseRule {
 public:
  std::optional<PromptCacheReuseDecision> decide(const PromptCacheTurn& turn,
                                                 const PromptCacheState& cache) const override;
};

using PromptCacheReuseRules = std::vector<std::shared_ptr<const PromptCacheReuseRule>>;

// ExtendCachedPrefixRule, AppendOnlyMediaRule, RewindToCommonPrefixRule.
const PromptCacheReuseRules& defaultPromptCacheReuseRules();

// The first decision in list order; rebuild when every rule declines.
PromptCacheReuseDecision evaluatePromptCacheReuseRules(const PromptCacheReuseRules& rules,
                                                       const PromptCacheTurn& turn,
                                                       const PromptCacheState& cache);

}  // namespace VantrelCommon
