/*
 * Any other token resets the run but not the activation; a threshold of zero or less activates at
 * once.
 */
#include "guided-generation/WhitespaceRunTracker.h"

namespace GuidedGeneration {

bool WhitespaceRunTracker::record(std::int64_t tokenID) {
  if (whitespaceTokenIDs.contains(tokenID)) {
    ++consecutiveCount;
    if (consecutiveCount >= threshold) activated = true;
  } else {
    consecutiveCount = 0;
    if (threshold <= 0) activated = true;
  }
  return activated;
}

}  // namespace GuidedGeneration
