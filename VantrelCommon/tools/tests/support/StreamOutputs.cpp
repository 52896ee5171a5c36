#include "support/StreamOutputs.h"

#include "json/Writer.h"

namespace VantrelCommon {

std::string describe(const ToolCall& call) {
  return "C:" + call.function.name + " " +
         json::write(JSONValue::anyDictionary(call.function.arguments));
}

std::string describe(const RejectedToolCall& rejection) {
  std::string text = "X:" + std::string(rawValue(rejection.reason));
  if (rejection.toolName) text += ":" + *rejection.toolName;
  return text;
}

std::string describe(const ToolCallProcessor::Output& output) {
  switch (output.kind()) {
    case ToolCallProcessor::Output::Kind::response:
      return "R:" + output.text();
    case ToolCallProcessor::Output::Kind::toolCall:
      return describe(output.call());
    case ToolCallProcessor::Output::Kind::rejectedToolCall:
      return describe(output.rejection());
  }
  return "?";
}

std::vector<std::string> runStream(ToolCallProcessor& processor,
                                   const std::vector<std::string>& chunks) {
  std::vector<std::string> seen;
  for (const auto& chunk : chunks) {
    for (const auto& output : processor.processChunkOutputs(chunk))
      seen.push_back(describe(output));
    seen.push_back("|");
  }
  for (const auto& output : processor.processEOSOutputs()) seen.push_back(describe(output));
  return seen;
}

LooseValue toolDefinition(std::string_view name, std::string_view parameters) {
  return LooseValue{{"type", "function"},
                    {"function",
                     {{"name", std::string(name)},
                      {"description", "A tool."},
                      {"parameters", LooseValue::parse(parameters)}}}};
}

}  // namespace VantrelCommon
