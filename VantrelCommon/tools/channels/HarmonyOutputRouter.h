#pragma once

// Turns the Harmony frame parser's steps into stream events: analysis text as reasoning, final
// text (and commentary without recipient) as response, and a commentary frame to
// "functions.<name>" ended by "<|call|>" as a tool call, at most one per generation. Tool-call
// frames that cannot be accepted, calls to another namespace among them, become rejected calls.
// A value owned by one generation.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "VantrelCommon/generate/Tokenizer.h"
#include "VantrelCommon/generate/stream/StreamingDetokenizer.h"
#include "VantrelCommon/generate/stream/TokenStreamDecoder.h"
#include "VantrelCommon/tools/ToolCallPolicy.h"
#include "VantrelCommon/tools/channels/HarmonyFrameParser.h"
#include "VantrelCommon/tools/values/LooseValue.h"

namespace VantrelCommon {

class HarmonyOutputRouter {
 public:
  HarmonyOutputRouter(std::shared_ptr<const Tokenizer> tokenizer,
                      std::optional<ToolDefinitions> tools, ToolCallPolicy toolCallPolicy = {});
  // The given names, no tool definitions, permissive validation.
  HarmonyOutputRouter(std::shared_ptr<const Tokenizer> tokenizer,
                      std::optional<std::set<std::string, std::less<>>> allowedToolNames);

  // From each definition the "function" dictionary's non-empty "name", else its own non-empty
  // "name"; nothing for an absent or empty list or when no name is found.
  static std::optional<std::set<std::string, std::less<>>> allowedToolNames(
      const std::optional<ToolDefinitions>& tools);

  // The events of one step: reasoning, response, toolCall or rejectedToolCall.
  std::vector<TokenStreamEvent> route(const HarmonyParseStep& step);
  // At the end of the stream: the text either channel still holds back.
  std::vector<TokenStreamEvent> finish();

 private:
  std::optional<TokenStreamEvent> routeToolCall(const HarmonyFrame& frame);
  // What the channel's detokenizer still holds back, as its event, and a fresh detokenizer.
  std::vector<TokenStreamEvent> flushReasoning();
  std::vector<TokenStreamEvent> flushResponse();

  std::optional<std::set<std::string, std::less<>>> allowedToolNames_;
  std::optional<ToolDefinitions> tools_;
  ToolCallValidationPolicy validationPolicy_;
  bool hasEmittedToolCall_ = false;
  NaiveStreamingDetokenizer reasoningDetokenizer_;
  NaiveStreamingDetokenizer responseDetokenizer_;
  std::shared_ptr<const Tokenizer> tokenizer_;
};

}  // namespace VantrelCommon
