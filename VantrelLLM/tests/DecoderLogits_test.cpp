// The decoders against logits of an independent float64 forward (tests/fixtures), and prefill in
// chunks followed by token-by-token decoding against the one full forward.

#include <gtest/gtest.h>

#include "support/DecoderLogitChecks.h"

using namespace llmtest;

namespace {

// float32 compute against the float64 reference on logits of magnitude below 4.
constexpr float kTolerance = 2e-4f;

class DecoderLogitsTest : public ::testing::TestWithParam<std::string> {};

TEST_P(DecoderLogitsTest, FullForwardMatchesTheReference) {
  expectFullForwardMatchesTheGolden(GetParam(), kTolerance);
}

TEST_P(DecoderLogitsTest, ChunkedPrefillThenDecodingMatchesTheFullForward) {
  expectChunkedPrefillThenDecodingMatchesTheGolden(GetParam(), kTolerance);
}

INSTANTIATE_TEST_SUITE_P(Architectures, DecoderLogitsTest,
                         ::testing::Values("tiny-llama", "tiny-qwen2", "tiny-qwen3"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
