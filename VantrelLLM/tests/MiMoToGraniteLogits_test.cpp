// MiMo, Helium, Apertus, Cohere, Ernie 4.5, Exaone4, GLM4 and Granite against the logits of an
// independent float64 forward (tests/fixtures, one generator script per architecture), and
// prefill in chunks followed by token-by-token decoding against the one full forward.
//
// The references are transformers' models, except MiMo (transformers has none; a numpy forward
// of its layout). Where this engine deliberately differs from transformers, the fixture keeps
// to this engine and the script tells transformers so:
// - Helium: the head width is always hidden / heads and the rotary embedding is never scaled,
//   whatever "head_dim" and "rope_scaling" say (transformers reads both).
// - Cohere: a layer norm takes its bias from the checkpoint when one is there (transformers'
//   layer norm has none, like the published checkpoints); without one it is zero.
// - Exaone4: the layer pattern is the string "sliding_window_pattern" ("L" local, any other
//   character global), not transformers' "layer_types" list or a period.
// - GLM4: "rope_traditional" (default true) chooses the rotary layout; transformers always
//   rotates adjacent pairs.
// Apertus, Ernie 4.5 and Granite follow transformers exactly.

#include <gtest/gtest.h>

#include "support/DecoderLogitChecks.h"

using namespace llmtest;

namespace {

constexpr float kTolerance = 1e-4f;

class MiMoToGraniteLogitsTest : public ::testing::TestWithParam<std::string> {};

TEST_P(MiMoToGraniteLogitsTest, FullForwardMatchesTheReference) {
  expectFullForwardMatchesTheGolden(GetParam(), kTolerance);
}

TEST_P(MiMoToGraniteLogitsTest, ChunkedPrefillThenDecodingMatchesTheFullForward) {
  expectChunkedPrefillThenDecodingMatchesTheGolden(GetParam(), kTolerance);
}

INSTANTIATE_TEST_SUITE_P(Architectures, MiMoToGraniteLogitsTest,
                         ::testing::Values("tiny-mimo", "tiny-helium", "tiny-apertus",
                                           "tiny-cohere", "tiny-ernie4_5", "tiny-exaone4",
                                           "tiny-glm4", "tiny-granite"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
