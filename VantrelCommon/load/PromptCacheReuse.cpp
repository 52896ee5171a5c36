/*
 * Decides what a new turn does with the caches by asking rules in order and taking the first
 * answer. The default order tries the cheapest reuse first: extending a cached prefix, then
 * appending media, then rewinding. The last rule answers in every case, so rules placed after it
 * would not be reached. The functions only read the facts passed in and change no cache.
 */
#include "VantrelCommon/load/PromptCacheReuse.h"

#include <algorithm>

namespace VantrelCommon {

namespace {

bool isStrictPrefix(const PromptCacheTurn& turn, const PromptCacheState& cache) {
  const auto& cached = cache.cachedTokens;
  const auto& prompt = turn.promptTokens;
  // Strictly shorter, because an equal length would leave no token to prefill.
  return !cached.empty() && cached.size() < prompt.size() &&
         std::equal(cached.begin(), cached.end(), prompt.begin());
}

}  // namespace

std::optional<PromptCacheReuseDecision> ExtendCachedPrefixRule::decide(
    const PromptCacheTurn& turn, const PromptCacheState& cache) const {
  if (cache.cachedTokens.empty() || !cache.cacheMatchesTokens || !cache.draftCacheMatches ||
      turn.carriesNewMedia || turn.carriesAttentionMask || !isStrictPrefix(turn, cache)) {
    return std::nullopt;
  }
  return PromptCacheReuseDecision::extendCachedPrefix(static_cast<int>(cache.cachedTokens.size()),
                                                      turn.promptTokens);
}

std::optional<PromptCacheReuseDecision> AppendOnlyMediaRule::decide(
    const PromptCacheTurn& turn, const PromptCacheState& cache) const {
  // The opposite media condition to the extend rule, so the two never both accept a turn.
  if (!turn.carriesNewMedia || !turn.canSplitPreparedMedia || turn.usesSpeculativeDecoding ||
      cache.cachedTokens.empty() || !cache.cacheMatchesTokens || !cache.draftCacheMatches ||
      !isStrictPrefix(turn, cache)) {
    return std::nullopt;
  }
  return PromptCacheReuseDecision::appendMedia(static_cast<int>(cache.cachedTokens.size()),
                                               turn.promptTokens);
}

std::optional<PromptCacheReuseDecision> RewindToCommonPrefixRule::decide(
    const PromptCacheTurn& turn, const PromptCacheState& cache) const {
  // Comes before the other checks, so an empty cache is filled even for turns with media or a
  // mask.
  if (cache.processedTokenCount == 0) return PromptCacheReuseDecision::fillEmptyCache();
  const auto& prompt = turn.promptTokens;
  const auto& cached = cache.cachedTokens;
  const auto limit = std::min(prompt.size(), cached.size());
  std::size_t common = 0;
  while (common < limit && prompt[common] == cached[common]) ++common;
  // Prompt {1, 2, 3, 9} against cached {1, 2, 3, 4, 5} gives common 3 and trim 2. A prompt wholly
  // contained in the cache fails common < prompt.size() and leads to a rebuild.
  const auto trim = static_cast<std::int64_t>(cached.size()) - static_cast<std::int64_t>(common);
  if (common > 0 && common < prompt.size() && trim >= 1 && cache.cacheMatchesTokens &&
      cache.draftCacheMatches && cache.cachesTrimmable && !turn.carriesNewMedia &&
      !turn.carriesPreparedMedia && !turn.carriesAttentionMask && !turn.carriesModelState) {
    return PromptCacheReuseDecision::rewind(static_cast<int>(common), static_cast<int>(trim));
  }
  return PromptCacheReuseDecision::rebuild();
}

const PromptCacheReuseRules& defaultPromptCacheReuseRules() {
  static const PromptCacheReuseRules rules{std::make_shared<ExtendCachedPrefixRule>(),
                                           std::make_shared<AppendOnlyMediaRule>(),
                                           std::make_shared<RewindToCommonPrefixRule>()};
  return rules;
}

PromptCacheReuseDecision evaluatePromptCacheReuseRules(const PromptCacheReuseRules& rules,
                                                       const PromptCacheTurn& turn,
                                                       const PromptCacheState& cache) {
  for (const auto& rule : rules) {
    if (auto decision = rule->decide(turn, cache)) return *decision;
  }
  // Reached only with a list whose rules all decline, or an empty one.
  return PromptCacheReuseDecision::rebuild();
}

}  // namespace VantrelCommon
