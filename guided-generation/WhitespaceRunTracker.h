#pragma once

#include <cstdint>
#include <unordered_set>

namespace GuidedGeneration {

// Counts runs of whitespace tokens; once a run has reached the threshold it stays active for the
// rest of the request, whatever follows.
struct WhitespaceRunTracker {
  std::int64_t threshold = 0;
  std::unordered_set<std::int64_t> whitespaceTokenIDs;
  std::int64_t consecutiveCount = 0;
  bool activated = false;

  WhitespaceRunTracker(std::int64_t threshold, std::unordered_set<std::int64_t> whitespaceTokenIDs)
      : threshold(threshold), whitespaceTokenIDs(std::move(whitespaceTokenIDs)) {}

  // Takes the token just chosen; returns whether the tracker is active after it.
  bool record(std::int64_t tokenID);
  bool isActive() const { return consecutiveCount >= threshold || activated; }
};

}  // namespace GuidedGeneration
