/*
 * Tests the choice of what to do with an existing prompt cache when a new prompt arrives: fill it,
 * extend it, rewind it, append media or rebuild. Most cache states start from matching(), where
 * all flags are favourable, and some are then spoiled in one or two fields to reach a certain
 * rule. The table runs through the default rules, while the last test supplies its own rules to
 * check how a list is evaluated.
 */
#include "VantrelCommon/load/PromptCacheReuse.h"

#include <gtest/gtest.h>

using namespace VantrelCommon;
using D = PromptCacheReuseDecision;

namespace {

PromptCacheState matching(std::vector<std::int64_t> cached) {
  PromptCacheState state;
  // The size has to be taken before the vector is moved in the next statement.
  state.processedTokenCount = static_cast<int>(cached.size());
  state.cachedTokens = std::move(cached);
  state.cacheMatchesTokens = true;
  state.draftCacheMatches = true;
  state.cachesTrimmable = true;
  return state;
}

TEST(PromptCacheReuseTest, DefaultRules) {
  struct Case {
    const char* what;
    PromptCacheTurn turn;
    PromptCacheState cache;
    D expected;
  };
  PromptCacheState empty;
  PromptCacheState processedButUnknown;
  // Four tokens were processed but none are recorded, so there is nothing to compare a prompt with
  // and the cache cannot be reused.
  processedButUnknown.processedTokenCount = 4;
  auto untrimmable = matching({1, 2, 3, 4});
  untrimmable.cachesTrimmable = false;
  auto outOfStep = matching({1, 2, 3});
  outOfStep.cacheMatchesTokens = false;
  auto outOfStepEmpty = outOfStep;
  // With nothing processed, the mismatch no longer matters and the cache counts as empty, so the
  // outcome changes from a rebuild to a fill.
  outOfStepEmpty.processedTokenCount = 0;
  // The outcome depends on the shared prefix. The prompt {1, 2, 9, 9} against the cached {1, 2, 3,
  // 4} shares two tokens and leaves two cached ones behind it, hence rewind(2, 2), which needs
  // trimmable caches. A prompt equal to the cache, or shorter, brings no new token and leads to a
  // rebuild.
  const Case cases[] = {
      {"empty caches", {.promptTokens = {1, 2}}, empty, D::fillEmptyCache()},
      {"processed but no history", {.promptTokens = {1, 2}}, processedButUnknown, D::rebuild()},
      {"prompt extends the cache",
       {.promptTokens = {1, 2, 3, 4, 5}},
       matching({1, 2, 3}),
       D::extendCachedPrefix(3, {1, 2, 3, 4, 5})},
      {"identical prompt", {.promptTokens = {1, 2, 3}}, matching({1, 2, 3}), D::rebuild()},
      {"prompt is a prefix of the cache",
       {.promptTokens = {1, 2}},
       matching({1, 2, 3}),
       D::rebuild()},
      {"diverges after two",
       {.promptTokens = {1, 2, 9, 9}},
       matching({1, 2, 3, 4}),
       D::rewind(2, 2)},
      {"diverges, untrimmable", {.promptTokens = {1, 2, 9, 9}}, untrimmable, D::rebuild()},
      {"diverges at once", {.promptTokens = {9, 2, 3}}, matching({1, 2, 3}), D::rebuild()},
      {"new media, splittable",
       {.promptTokens = {1, 2, 3, 4}, .carriesNewMedia = true, .canSplitPreparedMedia = true},
       matching({1, 2}),
       D::appendMedia(2, {1, 2, 3, 4})},
      {"new media, speculative",
       {.promptTokens = {1, 2, 3, 4},
        .carriesNewMedia = true,
        .usesSpeculativeDecoding = true,
        .canSplitPreparedMedia = true},
       matching({1, 2}),
       D::rebuild()},
      {"out of step", {.promptTokens = {1, 2, 3, 4}}, outOfStep, D::rebuild()},
      {"out of step, nothing processed",
       {.promptTokens = {1, 2, 3, 4}},
       outOfStepEmpty,
       D::fillEmptyCache()},
      {"old media, extends",
       {.promptTokens = {1, 2, 3, 4}, .carriesPreparedMedia = true},
       matching({1, 2}),
       D::extendCachedPrefix(2, {1, 2, 3, 4})},
      {"old media, diverges",
       {.promptTokens = {1, 9, 3, 4}, .carriesPreparedMedia = true},
       matching({1, 2}),
       D::rebuild()},
      {"mask, extends",
       {.promptTokens = {1, 2, 3}, .carriesAttentionMask = true},
       matching({1, 2}),
       D::rebuild()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(evaluatePromptCacheReuseRules(defaultPromptCacheReuseRules(), c.turn, c.cache),
              c.expected)
        << c.what;
  }
}

class Always : public PromptCacheReuseRule {
 public:
  explicit Always(D decision) : decision_(std::move(decision)) {}
  std::optional<D> decide(const PromptCacheTurn&, const PromptCacheState&) const override {
    ++calls;
    return decision_;
  }
  // The counter is mutable because decide() is const.
  mutable int calls = 0;

 private:
  D decision_;
};

TEST(PromptCacheReuseTest, TheFirstDecisionWinsAndAnEmptyListRebuilds) {
  auto first = std::make_shared<Always>(D::extendWithoutDraftCache(1, {1, 2}));
  auto second = std::make_shared<Always>(D::fillEmptyCache());
  EXPECT_EQ(evaluatePromptCacheReuseRules({first, second}, {}, {}),
            D::extendWithoutDraftCache(1, {1, 2}));
  // A count of zero shows that evaluation stops at the first decision and does not just discard
  // later ones.
  EXPECT_EQ(second->calls, 0);
  // The cache state is a favourable one, so the rebuild comes from the empty list and not from the
  // state.
  EXPECT_EQ(evaluatePromptCacheReuseRules({}, {}, matching({1})), D::rebuild());
}

}  // namespace
