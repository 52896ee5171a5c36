#pragma once

// Llama 3 calls: a bare JSON function object, optionally after "<|python_tag|>", with "parameters"
// or "arguments"; failing that, Python-style calls. The parser has no tags and accepts bare JSON.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/tools/parsers/ToolCallParser.h"
#include "VantrelCommon/tools/values/JSONValue.h"
#include "json/Decoder.h"
#include "json/Encoder.h"

namespace VantrelCommon {

class Llama3ToolCallParser final : public ToolCallParser {
 public:
  // One function object as Llama 3 writes it; other keys are ignored.
  struct LlamaFunction {
    std::optional<std::string> id;
    std::string name;
    std::optional<JSONValue::Object> parameters;
    std::optional<JSONValue::Object> arguments;

    static constexpr std::string_view kTypeName = "LlamaFunction";
    static LlamaFunction decode(const json::Decoder& decoder);
    // Absent optional keys are left out.
    void encode(json::Encoder& encoder) const;
    // The arguments from "parameters", else "arguments", else none.
    ToolCall toolCall() const;
  };

  std::optional<std::string> startTag() const override { return std::nullopt; }
  std::optional<std::string> endTag() const override { return std::nullopt; }
  bool supportsBareJSON() const override { return true; }

  std::optional<ToolCall> parse(std::string_view content,
                                const std::optional<ToolDefinitions>& tools) const override;
  // A JSON list of function objects, else one object, else every Python-style call.
  std::vector<ToolCall> parseEOS(std::string_view text,
                                 const std::optional<ToolDefinitions>& tools) const override;
};

}  // namespace VantrelCommon
