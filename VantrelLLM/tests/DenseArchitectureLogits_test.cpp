// Mistral3 text, Phi, Phi3, Starcoder2, SmolLM3, Olmo2, Olmo3 and OpenELM against the golden
// logits of their tiny random folders (tests/fixtures, one make_tiny_<architecture>.py each):
// transformers where it has the architecture, else a float64 numpy forward written from the
// architecture's description. Full forward, and chunked prefill then decoding, both within
// 1e-4 of the golden logits.
//
// Deliberate differences from transformers, by architecture:
// - Phi: queries are attended in float32 whatever the model's type.
// - Phi3: the long-context rotary embedding always uses "long_factor" (transformers switches to
//   "short_factor" while a sequence is within original_max_position_embeddings; the fixture's
//   prompt is longer, so both use the long factors); "long_mscale" and "short_mscale" are not
//   applied; "rope_type" is not read, only "type".
// - Starcoder2: the MLP always takes the exact GELU (transformers follows "hidden_act", which is
//   "gelu_pytorch_tanh" in released checkpoints; the fixture sets "gelu"); "sliding_window" is
//   not read (every layer attends to all positions); "norm_type" is not read.
// - SmolLM3: "rope_scaling" and "use_sliding_window" are not read.
// - Olmo2: an absent "tie_word_embeddings" ties the head (transformers: untied).
// - Olmo3: none in the forward pass.
// - Mistral3 text (numpy reference): no transformers model; the reference follows the
//   description: per-layer sliding attention from "layer_types", the query scale
//   1 + beta * ln(1 + floor(position / original context)) after the rotation, the base of
//   "rope_parameters", FP8 weights decoded and scaled by their "weight_scale_inv".
// - OpenELM (numpy reference): no transformers model; "ffn_multipliers" of config.json is never
//   read (the fixture holds a wrong one), the multipliers are derived per layer.

#include <gtest/gtest.h>

#include "support/DecoderLogitChecks.h"

using namespace llmtest;

namespace {

constexpr float kTolerance = 1e-4f;

class DenseArchitectureLogitsTest : public ::testing::TestWithParam<std::string> {};

TEST_P(DenseArchitectureLogitsTest, FullForwardMatchesTheReference) {
  expectFullForwardMatchesTheGolden(GetParam(), kTolerance);
}

TEST_P(DenseArchitectureLogitsTest, ChunkedPrefillThenDecodingMatchesTheFullForward) {
  expectChunkedPrefillThenDecodingMatchesTheGolden(GetParam(), kTolerance);
}

INSTANTIATE_TEST_SUITE_P(Architectures, DenseArchitectureLogitsTest,
                         ::testing::Values("tiny-mistral3", "tiny-phi", "tiny-phi3",
                                           "tiny-phi3-longrope", "tiny-starcoder2", "tiny-smollm3",
                                           "tiny-olmo2", "tiny-olmo3", "tiny-openelm"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
