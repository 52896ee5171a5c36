/*
 * Picks the cache-reuse rule of two tool-call formats from the tokenizer's control tokens, and
 * counts their call frames in a message history. The two functions share no state; a format
 * outside those two gives an empty rule set and a count of 0.
 */
#include "VantrelCommon/tools/ToolCallFormatTurns.h"

#include "VantrelCommon/tools/ToolRestartRules.h"
#include "VantrelCommon/tools/channels/HarmonyFrameParser.h"

namespace VantrelCommon {

PromptCacheReuseRules promptCacheReuseRules(ToolCallFormat format,
                                            const std::shared_ptr<const Tokenizer>& tokenizer) {
  if (format == ToolCallFormat::atem) {
    if (auto rule = OnyxToolRestartRule::make(tokenizer)) {
      return {std::make_shared<OnyxToolRestartRule>(std::move(*rule))};
    }
  } else if (format == ToolCallFormat::gptOSS) {
    if (const auto call = HarmonyFrameParser::callTokenID(tokenizer)) {
      return {std::make_shared<HarmonyToolRestartRule>(*call)};
    }
  }
  return {};
}

int toolCallFrameCount(ToolCallFormat format, const std::vector<Chat::Message>& messages) {
  if (format != ToolCallFormat::atem && format != ToolCallFormat::gptOSS) return 0;
  int count = 0;
  for (const auto& message : messages) {
    if (message.role != Chat::Message::Role::assistant || !message.tool) continue;
    const auto* calls = message.tool->calls();
    if (calls == nullptr) continue;
    if (format == ToolCallFormat::atem) {
      count += static_cast<int>(calls->size());
    } else if (!calls->empty()) {
      // A message with three calls adds 3 for atem above but 1 here; an empty list adds nothing.
      ++count;
    }
  }
  return count;
}

}  // namespace VantrelCommon
