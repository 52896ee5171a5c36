// The decoders against logits of an independent float64 forward (tests/fixtures), and prefill in
// chunks followed by token-by-token decoding against the one full forward.

#include <gtest/gtest.h>

#include "support/TinyDecoderChecks.h"

using namespace llmtest;

namespace {

class DecoderLogitsTest : public ::testing::TestWithParam<std::string> {};

TEST_P(DecoderLogitsTest, FullForwardMatchesTheReference) {
  expectFullForwardMatchesTheReference(GetParam());
}

TEST_P(DecoderLogitsTest, ChunkedPrefillThenDecodingMatchesTheFullForward) {
  expectChunkedPrefillThenDecodingMatchesTheReference(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Architectures, DecoderLogitsTest,
                         ::testing::Values("tiny-llama", "tiny-qwen2", "tiny-qwen3"),
                         [](const auto& info) { return fixtureTestName(info.param); });

}  // namespace
