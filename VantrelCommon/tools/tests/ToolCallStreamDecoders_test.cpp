/*
 * Checks which token stream decoder the two factory functions pick for a tool call format and a
 * tokenizer's control tokens. The protocol factory returns a channel adapter or null; the general
 * factory is expected to give a standard decoder in the cases where the protocol one gives null.
 * The tests build small tokenizers from lists of control strings, so a token's position in its
 * list fixes the ID expected later.
 */
#include "VantrelCommon/tools/ToolCallStreamDecoders.h"

#include <gtest/gtest.h>

#include "VantrelCommon/generate/stream/StandardTokenStreamDecoder.h"
#include "VantrelCommon/tools/channels/HarmonyStreamAdapter.h"
#include "VantrelCommon/tools/channels/OnyxStreamAdapter.h"
#include "test-support/ControlTokenizer.h"

namespace VantrelCommon {
namespace {

std::shared_ptr<const Tokenizer> tokenizerWith(std::vector<std::string> controls) {
  return std::make_shared<test_support::ControlTokenizer>(std::move(controls));
}

// Order matters here: IDs count up from 1000 in list order, so "<|call|>" is 1004 and "<|return|>"
// is 1005. Inserting an entry earlier would shift the stop IDs expected below.
const std::vector<std::string> kHarmony = {"<|start|>", "<|channel|>", "<|message|>",  "<|end|>",
                                           "<|call|>",  "<|return|>",  "<|constrain|>"};
const std::vector<std::string> kOnyx = {"<|start|>", "<|message|>", "<|eom|>", "<|eot|>"};

TEST(ToolCallStreamDecoders, ChannelFormatsGetTheirAdapters) {
  const auto onyx = makeProtocolTokenStreamDecoder(ToolCallFormat::atem, tokenizerWith(kOnyx),
                                                   std::nullopt, {}, {});
  // The cast also yields null for a null decoder, so this assertion guards the dereferences that
  // follow.
  ASSERT_TRUE(dynamic_cast<OnyxStreamAdapter*>(onyx.get()));
  EXPECT_EQ(onyx->additionalStopTokenIDs(), (std::unordered_set<std::int64_t>{1002, 1003}));
  EXPECT_TRUE(onyx->receivesStopTokens());
  // The end-of-text control stops an Onyx generation too when the tokenizer has it.
  auto withEndOfText = kOnyx;
  // Appending keeps the earlier IDs unchanged and gives the new control 1004.
  withEndOfText.push_back("<|end_of_text|>");
  EXPECT_EQ(makeProtocolTokenStreamDecoder(ToolCallFormat::atem, tokenizerWith(withEndOfText),
                                           std::nullopt, {}, {})
                ->additionalStopTokenIDs(),
            (std::unordered_set<std::int64_t>{1002, 1003, 1004}));
  const auto harmony = makeProtocolTokenStreamDecoder(
      ToolCallFormat::gptOSS, tokenizerWith(kHarmony), std::nullopt, {}, {});
  ASSERT_TRUE(dynamic_cast<HarmonyStreamAdapter*>(harmony.get()));
  // "<|end|>", ID 1003, is not in the set, so it is not reported as a stop token for Harmony.
  EXPECT_EQ(harmony->additionalStopTokenIDs(), (std::unordered_set<std::int64_t>{1004, 1005}));
}

TEST(ToolCallStreamDecoders, OtherFormatsAndMissingControlsGetTheStandardDecoder) {
  // A tokenizer with every control token of both protocols.
  auto controls = kHarmony;
  controls.insert(controls.end(), {"<|eom|>", "<|eot|>"});
  for (const auto format : allToolCallFormats) {
    // These two formats would get adapters from this tokenizer, which has all their controls.
    if (format == ToolCallFormat::atem || format == ToolCallFormat::gptOSS) continue;
    SCOPED_TRACE(std::string(rawValue(format)));
    EXPECT_FALSE(
        makeProtocolTokenStreamDecoder(format, tokenizerWith(controls), std::nullopt, {}, {}));
    EXPECT_TRUE(dynamic_cast<StandardTokenStreamDecoder*>(
        makeTokenStreamDecoder(format, tokenizerWith(controls), std::nullopt, {}, {}).get()));
  }
  auto lacking = kOnyx;
  // Drops "<|eot|>"; the Harmony case below drops "<|constrain|>" the same way. One absent control
  // is enough to lose the adapter.
  lacking.pop_back();
  for (const auto& [format, controls] :
       {std::pair{ToolCallFormat::atem, lacking},
        std::pair{ToolCallFormat::gptOSS,
                  std::vector<std::string>(kHarmony.begin(), kHarmony.end() - 1)}}) {
    EXPECT_FALSE(
        makeProtocolTokenStreamDecoder(format, tokenizerWith(controls), std::nullopt, {}, {}));
    const auto decoder =
        makeTokenStreamDecoder(format, tokenizerWith(controls), std::nullopt, {}, {});
    const auto* standard = dynamic_cast<StandardTokenStreamDecoder*>(decoder.get());
    ASSERT_TRUE(standard);
    // The fallback still parses tool calls in the requested format, not in a default one.
    EXPECT_EQ(standard->toolCallProcessor().format(), format);
  }
}

}  // namespace
}  // namespace VantrelCommon
