/*
 * Pins down what a stateful drafter inherits when it does not write its own commit, and how
 * optional abilities and typed state values are looked up. The commit test fills the drafter's
 * caches, reports a number of accepted proposals and reads how many positions remain. The other
 * test asks models for their rewind limit and checks the ids and types under which target and
 * drafter exchange state.
 */
#include "VantrelCommon/generate/iterators/MTPDrafter.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <memory>

#include "VantrelCommon/cache/ArraysCache.h"
#include "VantrelCommon/cache/KVCacheSimple.h"

namespace VantrelCommon {
namespace {

namespace mx = mlx::core;

// The drafter contract's defaults.
class CommitOnlyDrafter final : public StatefulMTPDrafterModel {
 public:
  std::optional<int> maximumBlockSize() const override { return 2; }
  bool requiresSharedTargetKV() const override { return false; }
  bool requiresPromptPrefill() const override { return true; }
  bool requiresGreedySampling() const override { return true; }
  mx::array draftBlock(LanguageModel&, const mx::array&, const mx::array&, const MTPSharedKV&,
                       const std::optional<mx::array>&, int, int, const LogitSampler&) override {
    return mx::zeros({1, 1});
  }
  // The state starts without caches; the test fills in its own. commitDrafterState is left out of
  // this class on purpose of the test, so the inherited one runs.
  MTPDrafterState makeState(const std::optional<GenerateParameters>&) override { return {}; }
  void prepareDrafterState(LanguageModel&, const mx::array&, const mx::array&, const mx::array&,
                           const std::optional<mx::array>&, MTPDrafterState&,
                           const LogitSampler&) override {}
  mx::array draftBlock(LanguageModel&, const mx::array&, const mx::array&, const MTPSharedKV&,
                       const std::optional<mx::array>&, int, int, MTPDrafterState&,
                       const LogitSampler&) override {
    return mx::zeros({1, 1});
  }
};

// Does not implement the rewind interface, which is what makes its limit read as 0 below.
class PlainModel final : public LanguageModel {
 public:
  PrepareResult prepare(const LMInput& input, const KVCacheList&,
                        const std::optional<LMOutput::State>&, const PrefillParameters&) override {
    return PrepareResult::tokens(input.text);
  }
};

TEST(MTPDrafterTest, DefaultCommitGivesBackRejectedProposals) {
  CommitOnlyDrafter drafter;
  PlainModel target;
  ArgMaxSampler sampler;
  // Builds a cache of n positions; the third axis of keys and values is the position, so the
  // offset becomes n.
  auto filled = [](int n) {
    auto cache = std::make_shared<KVCacheSimple>();
    cache->update(mx::zeros({1, 1, n, 2}), mx::zeros({1, 1, n, 2}));
    return cache;
  };
  struct Case {
    int accepted;
    bool withStateSpace;
    int offset;  // of the attention cache afterwards
  };
  // Each commit reports 3 draft tokens against caches of 10 positions. With 1 accepted, 3 - 1 = 2
  // are given back and 8 remain; with 3 none are. An accepted count of 5 exceeds the draft and
  // must not move the offset either. With a state-space cache in the list nothing is trimmed, so
  // the attention caches stay at 10 as well.
  for (const Case& c :
       {Case{1, false, 8}, Case{3, false, 10}, Case{5, false, 10}, Case{1, true, 10}}) {
    MTPDrafterState state;
    state.cache = {filled(10), filled(10)};
    if (c.withStateSpace) state.cache.push_back(std::make_shared<MambaCache>());
    state.nextPosition = 4;
    drafter.commitDrafterState(target, mx::zeros({1, 1, 2}), mx::zeros({1, 3}), c.accepted,
                               mx::zeros({1}), std::nullopt, state, sampler);
    EXPECT_EQ(state.cache[0]->offset(), c.offset) << c.accepted;
    EXPECT_EQ(state.cache[1]->offset(), c.offset) << c.accepted;
    // The default commit touches the caches but leaves the position to the drafter.
    EXPECT_EQ(state.nextPosition, 4);
  }
}

// Offers the rewind interface as a second base class, through which the free function finds the
// limit of 1.
class RewindingModel final : public LanguageModel, public SpeculativeCacheRewindModel {
 public:
  int speculativeRewindLimit() const override { return 1; }
  PrepareResult prepare(const LMInput& input, const KVCacheList&,
                        const std::optional<LMOutput::State>&, const PrefillParameters&) override {
    return PrepareResult::tokens(input.text);
  }
};

TEST(MTPDrafterTest, RewindLimitAndStateKeys) {
  EXPECT_EQ(speculativeRewindLimit(PlainModel()), 0);
  EXPECT_EQ(speculativeRewindLimit(RewindingModel()), 1);

  EXPECT_EQ(mtpEmitFlagKey.id, "mtp.emitDrafterState");
  EXPECT_EQ(mtpCacheCheckpointIndexKey.id, "mtp.cacheCheckpointIndex");
  EXPECT_EQ(mtpLastHiddenStatesKey.id, "mtp.lastHiddenStates");
  EXPECT_EQ(mtpSharedKVStatesKey.id, "mtp.sharedKVStates");
  EXPECT_EQ(mtpSharedKVOffsetsKey.id, "mtp.sharedKVOffsets");
  EXPECT_EQ(mtpSharedKVSourceIndicesKey.id, "mtp.sharedKVSourceIndices");
  EXPECT_EQ(mtpPositionDeltasKey.id, "mtp.positionDeltas");

  // A value of another type reads as absent.
  LMOutput::State state;
  // Stores an integer under the id that mtpEmitFlagKey reads as a bool, so the id matches but the
  // type does not.
  state.set(LMOutput::Key<std::int64_t>("mtp.emitDrafterState"), 1);
  EXPECT_FALSE(state.get(mtpEmitFlagKey));
  state.set(mtpSharedKVOffsetsKey, MTPSharedKVIntegers{{"full_attention", 12}});
  EXPECT_EQ(state.get(mtpSharedKVOffsetsKey)->at("full_attention"), 12);
  // Has the same value type as the offsets just stored but another id, so it must stay absent.
  EXPECT_FALSE(state.get(mtpSharedKVSourceIndicesKey));
}

}  // namespace
}  // namespace VantrelCommon
