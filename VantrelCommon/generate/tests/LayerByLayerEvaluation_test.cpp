// The evaluation of a pass layer by layer: every layer in order without a stop, and a stop that
// comes while a layer runs ends the pass after at most the layer scheduled behind it.

#include "VantrelCommon/generate/LayerByLayerEvaluation.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "VantrelCommon/cache/KVCacheSimple.h"
#include "runtime/Cancellation.h"
#include "support/RecordedLayers.h"
#include "test-support/ArrayValues.h"

namespace VantrelCommon {
namespace {

namespace mx = mlx::core;
using test_support::LayerRecord;

constexpr int kLayers = 8;

// One pass over kLayers recorded layers: layer i adds 1 to what the one before it gave and writes
// the result into its own cache, so each cache holds i + 1 once evaluated.
struct LayeredPass {
  std::shared_ptr<LayerRecord> record;
  KVCacheList caches;

  explicit LayeredPass(std::optional<int> stopAt = std::nullopt)
      : record(std::make_shared<LayerRecord>(stopAt)) {
    for (int i = 0; i < kLayers; ++i) caches.push_back(std::make_shared<KVCacheSimple>());
    mx::array h = mx::zeros({1, 1, 3, 2});
    for (int i = 0; i < kLayers; ++i) {
      h = test_support::recordedLayer(h + mx::array(1.0f), i, record);
      caches[i]->update(h, h);
    }
  }
};

TEST(LayerByLayerEvaluationTest, WithoutAStopEveryLayerRunsInOrderAndTheCachesHoldTheirValues) {
  LayeredPass pass;
  evaluateLayerByLayer(pass.caches, std::stop_token{});
  EXPECT_EQ(pass.record->ran(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  for (int i = 0; i < kLayers; ++i) {
    const auto state = pass.caches[i]->innerState();
    ASSERT_FALSE(state.empty());
    for (const auto& a : state)
      EXPECT_EQ(test_support::floatValues(mx::slice(a, {0, 0, 0, 0}, {1, 1, 3, 2})),
                std::vector<float>(6, static_cast<float>(i + 1)))
          << "layer " << i;
  }
}

// The layer that requests the stop, while the pass has layers left beyond the two it keeps
// scheduled, is the last but one to begin: only the layer scheduled behind it follows.
TEST(LayerByLayerEvaluationTest, AStopDuringALayerEndsThePassAfterAtMostTheLayerBehindIt) {
  for (const int stopAt : {0, 3, kLayers - 3}) {
    SCOPED_TRACE(stopAt);
    LayeredPass pass(stopAt);
    EXPECT_THROW(evaluateLayerByLayer(pass.caches, pass.record->token()),
                 runtime::CancellationError);
    const auto ran = pass.record->ran();
    EXPECT_LE(pass.record->begunAfterStop(), 1);
    ASSERT_GE(ran.size(), static_cast<std::size_t>(stopAt + 1));
    EXPECT_LE(ran.size(), static_cast<std::size_t>(stopAt + 2));
    for (std::size_t i = 0; i < ran.size(); ++i) EXPECT_EQ(ran[i], static_cast<int>(i));
  }
}

TEST(LayerByLayerEvaluationTest, AStopBeforeThePassThrowsBeforeAnyLayerRuns) {
  LayeredPass pass;
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_THROW(evaluateLayerByLayer(pass.caches, stopped.get_token()), runtime::CancellationError);
  EXPECT_TRUE(pass.record->ran().empty());
}

}  // namespace
}  // namespace VantrelCommon
