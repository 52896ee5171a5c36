#pragma once

// How a prompt is fed to a model before decoding: step size, chunking, progress callback, and
// the prefilling task's cancellation, which travels with the parameters to the model's prompt
// preparation.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stop_token>

#include "runtime/Cancellation.h"

namespace VantrelCommon {

struct PrefillParameters {
  enum class Chunking { balanced, remainder, unchunked };

  static constexpr int defaultStepSize = 512;

  // Tokens per forward pass; absent means the caller's default step.
  std::optional<int> stepSize;
  Chunking chunking = Chunking::balanced;
  // Called after every chunk with (processed, total); may be called from the prefilling task.
  std::function<void(int processed, int total)> progress;
  // Checked before every chunk; the default token is never stopped.
  std::stop_token cancellation;
  // The most query-key pairs one chunk may attend. A chunk of n tokens from position p attends
  // about n * (p + n) pairs, so a long prompt's chunks would cost more and more the deeper they
  // go, and the cancellation checked between them would wait ever longer: past that depth they
  // shrink to stay within this. Positions before the walk's first are not counted. Absent:
  // chunks of the step at any depth.
  std::optional<std::int64_t> maxChunkPairs;

  // The step in effect: stepSize or the default, capped by the maximum, at least 1.
  int resolvedStepSize(int defaultStep, std::optional<int> maximumStepSize = std::nullopt) const {
    int step = stepSize.value_or(defaultStep);
    if (maximumStepSize && *maximumStepSize < step) step = *maximumStepSize;
    return step < 2 ? 1 : step;
  }

  // Length of the chunks that n tokens are cut into; absent for unchunked.
  std::optional<int> chunkLength(int n, int defaultStep,
                                 std::optional<int> maximumStepSize = std::nullopt) const {
    const int s = resolvedStepSize(defaultStep, maximumStepSize);
    switch (chunking) {
      case Chunking::unchunked:
        return std::nullopt;
      case Chunking::remainder:
        return s;
      case Chunking::balanced:
        break;
    }
    if (s >= n) return std::max(n, 1);
    const int k = (n + s - 1) / s;
    return (n + k - 1) / k;
  }

  // Walks total positions in chunks, leaving at least `reserving` unprocessed at the end: body
  // gets each half-open range [begin, end) in order, then progress (when set) gets (end, total).
  // Checks stop before each chunk (runtime::CancellationError; finished chunks stay done).
  // Returns the positions processed; unchunked processes nothing.
  int forEachChunk(int total, int reserving, int defaultStep, std::optional<int> maximumStepSize,
                   const std::stop_token& stop,
                   const std::function<void(int begin, int end)>& body) const {
    if (chunking == Chunking::unchunked) return 0;
    reserving = std::max(reserving, 0);
    const int c = chunking == Chunking::balanced
                      ? *chunkLength(total - reserving, defaultStep, maximumStepSize)
                      : resolvedStepSize(defaultStep, maximumStepSize);
    int offset = 0;
    while (total - offset > reserving) {
      runtime::checkCancellation(stop);
      const int n = std::min({total - offset - std::min(reserving, 1), c, longestWithin(offset)});
      body(offset, offset + n);
      if (progress) progress(offset + n, total);
      offset += n;
    }
    return offset;
  }
  // The longest chunk from position that stays within maxChunkPairs, at least 1.
  int longestWithin(int position) const {
    if (!maxChunkPairs) return std::numeric_limits<int>::max();
    const std::int64_t pairs = *maxChunkPairs;
    const std::int64_t p = position;
    const double root = std::sqrt(static_cast<double>(p) * static_cast<double>(p) +
                                  4.0 * static_cast<double>(pairs));
    auto n = static_cast<std::int64_t>((root - static_cast<double>(p)) / 2);
    while (n > 1 && n * (p + n) > pairs) --n;
    while ((n + 1) * (p + n + 1) <= pairs) ++n;
    return static_cast<int>(std::clamp<std::int64_t>(n, 1, std::numeric_limits<int>::max()));
  }
  // The same walk, checking the parameters' own cancellation.
  int forEachChunk(int total, int reserving, int defaultStep, std::optional<int> maximumStepSize,
                   const std::function<void(int begin, int end)>& body) const {
    return forEachChunk(total, reserving, defaultStep, maximumStepSize, cancellation, body);
  }
};

}  // namespace VantrelCommon
