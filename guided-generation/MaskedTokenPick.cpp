/*
 * Scans one step's logits once and keeps a running best, asking maskAllows about each id below the
 * limit when a mask is given.
 */
#include "guided-generation/MaskedTokenPick.h"

#include <algorithm>
#include <limits>

namespace GuidedGeneration {

bool maskAllows(const MaskResult& mask, std::int64_t id) {
  const auto word = static_cast<std::size_t>(id / 32);
  // Id 37 reads bit 5 of word 1. The sign test matters for -1 to -31, which divide to word 0 and
  // would pass the size check.
  return id >= 0 && word < mask.mask.size() &&
         ((static_cast<std::uint32_t>(mask.mask[word]) >> (id % 32)) & 1u) != 0;
}

std::int64_t pickMaskedToken(const float* logits, std::int64_t width, const MaskResult* mask,
                             std::int64_t vocabSize, const float* unapplied,
                             const std::vector<const float*>& extras) {
  constexpr float kExcluded = -std::numeric_limits<float>::infinity();
  const std::int64_t limit = std::min(width, vocabSize);
  std::int64_t best = 0;
  float bestValue = 0.0f;
  for (std::int64_t id = 0; id < width; ++id) {
    float v = mask ? (id < limit && maskAllows(*mask, id) ? logits[id] : kExcluded)
                   : logits[id] + unapplied[id];
    // The extras summed first, then added: the rounding of one bias array added to the logits.
    if (!extras.empty()) {
      float extra = extras[0][id];
      for (std::size_t e = 1; e < extras.size(); ++e) extra += extras[e][id];
      v += extra;
    }
    // Id 0 seeds the best, so if every value is −∞ the result is 0; the strict comparison keeps
    // the earlier id on ties.
    if (id == 0 || v > bestValue) {
      best = id;
      bestValue = v;
    }
  }
  return best;
}

}  // namespace GuidedGeneration
