#pragma once

#include <cstdint>
#include <vector>

#include "guided-generation/GrammarConstraint.h"

namespace GuidedGeneration {

// Whether the grammar's bitmask (bit id % 32 of word id / 32) allows the id; ids outside the
// mask's words are not allowed.
bool maskAllows(const MaskResult& mask, std::int64_t id);

// The greedy pick of one step over the host's float32 logits [width]: the first id of the largest
// value, as argmax picks it. With a mask, the grammar's bitmask is applied to the logits where
// they are read (ids it does not allow, or at or above vocabSize, are −∞), so no bias as wide as
// the vocabulary is built for it; without one, unapplied [width] is added. The sum of extras
// (each [width]) is added last.
std::int64_t pickMaskedToken(const float* logits, std::int64_t width, const MaskResult* mask,
                             std::int64_t vocabSize, const float* unapplied,
                             const std::vector<const float*>& extras);

}  // namespace GuidedGeneration
