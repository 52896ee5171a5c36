#pragma once

// What each tool-call format brings to the generation loop: its token-stream decoder. The
// gpt_oss and atem formats read the stream at the token level through their channel adapters
// (Harmony, Onyx) when the tokenizer has their control tokens; every other format, and these
// two without their control tokens, get the standard decoder with a tool-call processor.

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "VantrelCommon/generate/Tokenizer.h"
#include "VantrelCommon/generate/stream/TokenStreamDecoder.h"
#include "VantrelCommon/tools/ToolCallFormat.h"
#include "VantrelCommon/tools/ToolCallPolicy.h"
#include "VantrelCommon/tools/values/LooseValue.h"

namespace VantrelCommon {

// The channel adapter of atem and gpt_oss when its control tokens resolve; nothing otherwise.
std::unique_ptr<TokenStreamDecoder> makeProtocolTokenStreamDecoder(
    ToolCallFormat format, std::shared_ptr<const Tokenizer> tokenizer,
    const std::optional<ToolDefinitions>& tools, const std::set<std::string>& stopStrings,
    ToolCallPolicy toolCallPolicy);

// The channel adapter, or else the standard decoder.
std::unique_ptr<TokenStreamDecoder> makeTokenStreamDecoder(
    ToolCallFormat format, std::shared_ptr<const Tokenizer> tokenizer,
    const std::optional<ToolDefinitions>& tools, const std::set<std::string>& stopStrings,
    ToolCallPolicy toolCallPolicy);

}  // namespace VantrelCommon
