/*
 * Checks how a prompt is cut into chunks for prefill. A chunk length is derived from the step
 * size, the chunking mode and an optional maximum; the walk then hands out begin and end pairs,
 * reports progress after a chunk and looks for cancellation between chunks. A limit on attended
 * pairs can shorten chunks further as the walk gets deeper.
 */
#include "VantrelCommon/generate/PrefillParameters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <stop_token>
#include <utility>
#include <vector>

namespace VantrelCommon {
namespace {

using ::testing::ElementsAre;
using Chunking = PrefillParameters::Chunking;

// A negative step or a maximum of 0 still gives a length of 1, so a walk can advance. A maximum of
// 128 caps the default step, and unchunked mode gives no length at all.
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
                                // The stop is requested inside the second chunk, 2 to 4. That
                                // chunk still completes and reports 4 of 7; the walk throws before
                                // 4 to 6 begins.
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

// Past the depth where a step-long chunk would attend more pairs than allowed, each chunk is the
// longest that stays within them, and never shorter than one token.
TEST(PrefillParametersTest, ChunksShrinkWithDepthToStayWithinTheirPairs) {
  for (const std::int64_t pairs : {100, 10}) {
    SCOPED_TRACE(pairs);
    const PrefillParameters p{
        .stepSize = 10, .chunking = Chunking::remainder, .maxChunkPairs = pairs};
    std::vector<std::pair<int, int>> chunks;
    EXPECT_EQ(p.forEachChunk(60, 0, 512, std::nullopt,
                             [&](int begin, int end) { chunks.emplace_back(begin, end); }),
              60);
    int expectedBegin = 0;
    for (const auto& [begin, end] : chunks) {
      EXPECT_EQ(begin, expectedBegin);
      const std::int64_t n = end - begin;
      // A chunk of n tokens ending at depth end costs n × end pairs. With a limit of 100, the
      // chunk after 0 to 10 is 10 to 16: 6 × 16 = 96 fits, 7 × 17 = 119 does not.
      EXPECT_TRUE(n == 1 || n * end <= pairs) << begin << ".." << end;
      if (end < 60) {
        // One more token would have broken the limit, unless the step already capped the chunk.
        // The final chunk is exempt because the prompt's end may cut it short.
        EXPECT_TRUE(n == 10 || (n + 1) * (end + 1) > pairs) << begin << ".." << end;
      }
      expectedBegin = end;
    }
    // From depth 0 a limit of 10 allows 3 × 3 = 9 but not 4 × 4 = 16.
    EXPECT_EQ(chunks.front(), std::pair(0, pairs == 100 ? 10 : 3));
    EXPECT_EQ(chunks.back().second - chunks.back().first, 1);
  }
}

}  // namespace
}  // namespace VantrelCommon
