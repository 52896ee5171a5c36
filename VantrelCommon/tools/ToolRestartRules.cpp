/*
 * Decides whether a turn that adds tool results can keep the cached conversation, and from which
 * prompt token prefilling starts. Both rules check the turn and the cache, find the end of the
 * last call frame in the rendered prompt, and pass its position to restartCut and the cut to
 * restartDecision. They differ in how they find frames: one counts a single token, the other
 * decodes frame headers. An empty result at any step means that the rule does not apply.
 */
#include "VantrelCommon/tools/ToolRestartRules.h"

#include <algorithm>

#include "VantrelCommon/tools/channels/OnyxFrameParser.h"

namespace VantrelCommon {
namespace {

// A turn that only adds tool results after call frames, on caches that hold what they say.
bool continuesAfterToolCalls(const PromptCacheTurn& turn, const PromptCacheState& cache) {
  // Later steps rely on these checks: restartCut reads the last cached token, and both rules
  // dereference the call count.
  return turn.isToolResultContinuation && !cache.cachedTokens.empty() && cache.cacheMatchesTokens &&
         !turn.carriesNewMedia && !turn.carriesAttentionMask && turn.structuredToolCallCount &&
         *turn.structuredToolCallCount > 0;
}

// The cut after the last frame's terminator at `position`: just after it when the cache already
// holds the terminator, at it when the terminator was generated but never committed.
std::optional<std::size_t> restartCut(const PromptCacheTurn& turn, const PromptCacheState& cache,
                                      std::size_t position, std::int64_t terminator) {
  std::optional<std::size_t> cut;
  const auto& uncommitted = turn.previousGenerationUncommittedTokens;
  // With the terminator at prompt position 9, a cache that ends in it gives cut 10; one that still
  // lacks it gives cut 9, so that it is prefilled too. Any other state gives no cut.
  if (cache.cachedTokens.back() == terminator && uncommitted.empty()) {
    cut = position + 1;
  } else if (uncommitted.size() == 1 && uncommitted.front() == terminator) {
    cut = position;
  }
  // A cut at the prompt's end would leave nothing to prefill.
  if (!cut || *cut >= turn.promptTokens.size()) return std::nullopt;
  return cut;
}

PromptCacheReuseDecision restartDecision(const PromptCacheTurn& turn, const PromptCacheState& cache,
                                         std::size_t cut) {
  // The history is what the cache holds plus the prompt from the cut on, not the prompt itself,
  // whose earlier tokens may differ from the generated ones.
  auto history = cache.cachedTokens;
  history.insert(history.end(), turn.promptTokens.begin() + static_cast<std::ptrdiff_t>(cut),
                 turn.promptTokens.end());
  const auto position = static_cast<int>(cut);
  if (turn.usesSpeculativeDecoding && !(cache.hasDraftCache && cache.draftCacheMatches)) {
    return PromptCacheReuseDecision::extendWithoutDraftCache(position, std::move(history));
  }
  return PromptCacheReuseDecision::extendCachedPrefix(position, std::move(history));
}

}  // namespace

std::optional<PromptCacheReuseDecision> HarmonyToolRestartRule::decide(
    const PromptCacheTurn& turn, const PromptCacheState& cache) const {
  if (!continuesAfterToolCalls(turn, cache) || turn.promptTokens.empty()) return std::nullopt;
  const auto& prompt = turn.promptTokens;
  const auto calls = std::count(prompt.begin(), prompt.end(), callToken);
  // A matching count is above zero, so the search below is sure to find a token.
  if (calls != *turn.structuredToolCallCount) return std::nullopt;
  // base() points one past the match: for a token at index 5 it stands at 6, hence the minus one.
  const auto last = static_cast<std::size_t>(
      std::find(prompt.rbegin(), prompt.rend(), callToken).base() - prompt.begin() - 1);
  const auto cut = restartCut(turn, cache, last, callToken);
  if (!cut) return std::nullopt;
  return restartDecision(turn, cache, *cut);
}

std::optional<OnyxToolRestartRule> OnyxToolRestartRule::make(
    std::shared_ptr<const Tokenizer> tokenizer) {
  const auto controls = OnyxFrameParser::controls(*tokenizer);
  if (!controls) return std::nullopt;
  return OnyxToolRestartRule(controls->start, controls->message, controls->eom, controls->eot,
                             std::move(tokenizer));
}

std::vector<std::size_t> OnyxToolRestartRule::toolFramePositions(
    const std::vector<std::int64_t>& tokens) const {
  std::vector<std::size_t> positions;
  std::size_t i = 0;
  while (i < tokens.size()) {
    if (tokens[i] != startToken) {
      ++i;
      continue;
    }
    const auto message =
        std::find(tokens.begin() + static_cast<std::ptrdiff_t>(i) + 1, tokens.end(), messageToken);
    // An unfinished frame ends the scan; the frames found before it are kept.
    if (message == tokens.end()) break;
    const auto end = std::find_if(message + 1, tokens.end(), [&](std::int64_t token) {
      return token == eomToken || token == eotToken;
    });
    if (end == tokens.end()) break;
    const std::vector<std::int64_t> header(tokens.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                           message);
    const auto read = OnyxFrameParser::readHeader(tokenizer->decode(header, false));
    if (read && read->recipient.kind == OnyxRecipient::Kind::tool) {
      positions.push_back(static_cast<std::size_t>(end - tokens.begin()));
    }
    // Resuming after the end token keeps a start token inside a frame's body from opening another
    // frame.
    i = static_cast<std::size_t>(end - tokens.begin()) + 1;
  }
  return positions;
}

std::optional<PromptCacheReuseDecision> OnyxToolRestartRule::decide(
    const PromptCacheTurn& turn, const PromptCacheState& cache) const {
  if (!continuesAfterToolCalls(turn, cache)) return std::nullopt;
  const auto positions = toolFramePositions(turn.promptTokens);
  if (positions.empty() || static_cast<int>(positions.size()) != *turn.structuredToolCallCount) {
    return std::nullopt;
  }
  // The position is that of whichever end token the prompt has, while eotToken is compared with
  // the generated tokens. A prompt frame closed by eomToken at 20 thus still gives cut 21 when the
  // cache ends in eotToken.
  const auto cut = restartCut(turn, cache, positions.back(), eotToken);
  if (!cut) return std::nullopt;
  return restartDecision(turn, cache, *cut);
}

}  // namespace VantrelCommon
