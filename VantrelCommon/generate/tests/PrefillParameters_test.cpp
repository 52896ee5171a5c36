#include "VantrelCommon/generate/PrefillParameters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stop_token>
#include <utility>
#include <vector>

namespace VantrelCommon {
namespace {

using ::testing::ElementsAre;
using Chunking = PrefillParameters::Chunking;

TEST(PrefillParametersTest, StepsAndChunkLengths) {
  const struct {
    std::optional<int> step, maximum;
    Chunking chunking;
    int tokens;
    std::optional<int> length;
  } cases[] = {
      {-4, std::nullopt, Chunking::balanced, 3, 1},
      {std::nullopt, 0, Chunking::balanced, 3, 1},
      {std::nullopt, 128, Chunking::remainder, 1000, 128},
      {std::nullopt, std::nullopt, Chunking::balanced, 300, 300},
      {256, std::nullopt, Chunking::balanced, 512, 256},
      {std::nullopt, std::nullopt, Chunking::unchunked, 5000, std::nullopt},
  };
  for (const auto& c : cases) {
    const PrefillParameters p{.stepSize = c.step, .chunking = c.chunking};
    EXPECT_EQ(p.chunkLength(c.tokens, PrefillParameters::defaultStepSize, c.maximum), c.length)
        << c.tokens;
  }
}

TEST(PrefillParametersTest, TheParametersCancellationStopsTheWalkBetweenChunks) {
  std::stop_source stop;
  std::vector<std::pair<int, int>> chunks, progress;
  PrefillParameters p{.stepSize = 2,
                      .chunking = Chunking::remainder,
                      .progress = [&](int done, int total) { progress.emplace_back(done, total); },
                      .cancellation = stop.get_token()};
  EXPECT_THROW(p.forEachChunk(7, 0, 512, std::nullopt,
                              [&](int begin, int end) {
                                chunks.emplace_back(begin, end);
                                if (chunks.size() == 2) stop.request_stop();
                              }),
               runtime::CancellationError);
  // The chunk during which the stop came finished, with its progress.
  EXPECT_THAT(chunks, ElementsAre(std::pair(0, 2), std::pair(2, 4)));
  EXPECT_THAT(progress, ElementsAre(std::pair(2, 7), std::pair(4, 7)));
  // Nothing left to walk: no check at all.
  EXPECT_EQ(p.forEachChunk(1, 1, 512, std::nullopt, [](int, int) { FAIL(); }), 0);
}

}  // namespace
}  // namespace VantrelCommon
