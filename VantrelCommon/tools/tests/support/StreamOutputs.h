#pragma once

// Compact, readable forms of what the tool-call stack emits, for tables of expected streams:
// "R:<text>" for response text, "C:<name> <arguments as JSON>" for a call, "X:<reason>" or
// "X:<reason>:<tool name>" for a rejection, and "|" between the outputs of successive chunks.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/tools/RejectedToolCall.h"
#include "VantrelCommon/tools/ToolCall.h"
#include "VantrelCommon/tools/ToolCallProcessor.h"

namespace VantrelCommon {

std::string describe(const ToolCall& call);
std::string describe(const RejectedToolCall& rejection);
std::string describe(const ToolCallProcessor::Output& output);

// Feeds the chunks in order, then ends the generation; the outputs of each chunk and of the end,
// separated by "|".
std::vector<std::string> runStream(ToolCallProcessor& processor,
                                   const std::vector<std::string>& chunks);

// Everything a processor gives for a text, whatever its chunking: neighbouring response texts
// joined into one "R:" entry, then calls and rejections as above, in order; no chunk marks.
std::vector<std::string> joinedOutputs(ToolCallProcessor& processor,
                                       const std::vector<std::string>& chunks);

// Feeds a fresh processor the input whole, re-split in two at every byte boundary and as single
// bytes, and checks that every chunking gives the joined outputs of the whole input. Inside a
// long run of one repeated byte only every 4099th boundary is tried, so that the oversized
// inputs stay quick; every boundary next to other bytes is.
void expectSameOutputsForEveryChunking(ToolCallFormat format,
                                       const std::optional<ToolDefinitions>& tools,
                                       ToolCallPolicy policy, std::string_view input);

// A tool definition in the chat-template form with the given "parameters" schema (JSON text).
LooseValue toolDefinition(std::string_view name,
                          std::string_view parameters = R"({"type": "object", "properties": {}})");

}  // namespace VantrelCommon
