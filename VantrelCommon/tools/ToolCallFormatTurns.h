#pragma once

// What a tool-call format brings to multi-turn conversations: the prompt-cache reuse rules a
// chat layer asks before the default ones, and how its tool-call frames are counted.

#include <memory>
#include <vector>

#include "VantrelCommon/generate/Tokenizer.h"
#include "VantrelCommon/load/ChatMessage.h"
#include "VantrelCommon/load/PromptCacheReuse.h"
#include "VantrelCommon/tools/ToolCallFormat.h"

namespace VantrelCommon {

// The restart rule of atem and gpt_oss when the tokenizer has its control tokens; otherwise,
// and for every other format, none.
PromptCacheReuseRules promptCacheReuseRules(ToolCallFormat format,
                                            const std::shared_ptr<const Tokenizer>& tokenizer);

// atem: the calls that the assistant's messages carry; gpt_oss: the assistant's messages that
// carry at least one call; every other format: 0.
int toolCallFrameCount(ToolCallFormat format, const std::vector<Chat::Message>& messages);

}  // namespace VantrelCommon
