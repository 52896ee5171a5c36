// libFuzzer target for the dialect parsers of model-written tool calls: every format's parser
// reads the input as one candidate, as all calls of a candidate and as the end of a stream, with
// and without declared tools; the XML function-block scanner and the frame helpers read it too.
// None may crash, hang or recurse without bound, and positions stay inside the text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "VantrelCommon/tools/parsers/QwenXMLFunctionCall.h"
#include "VantrelCommon/tools/parsers/ToolCallFrame.h"
#include "VantrelCommon/tools/parsers/ToolCallParserTable.h"
#include "json/Encoder.h"
#include "runtime/Fatal.h"

using namespace VantrelCommon;

namespace {

const std::optional<ToolDefinitions>& declaredTools() {
  static const std::optional<ToolDefinitions> tools = [] {
    const auto parsed = LooseValue::parse(R"([
      {"type": "function", "function": {"name": "get_weather", "parameters": {"type": "object",
        "properties": {"city": {"type": "string"}, "days": {"type": "integer"},
          "unit": {"type": ["string", "null"]}, "tags": {"type": "array"},
          "options": {"type": "object"}}, "required": ["city"]}}},
      {"type": "function", "function": {"name": "f", "parameters": {"type": "object",
        "properties": {"a": {"type": "number"}}, "additionalProperties": false}}}])");
    return ToolDefinitions(parsed.begin(), parsed.end());
  }();
  return tools;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::optional<ToolDefinitions> noTools;
  for (const auto format : allToolCallFormats) {
    const auto parser = createParser(format);
    for (const auto* tools : {&noTools, &declaredTools()}) {
      const auto one = parser->parse(text, *tools);
      const auto all = parser->parseAll(text, *tools);
      if (one.has_value() != !all.empty() || (one && *one != all.front())) {
        runtime::fatal("parse and parseAll disagree");
      }
      for (const auto& call : parser->parseEOS(text, *tools)) (void)json::write(json::toJson(call));
    }
  }
  for (const bool acceptUnclosed : {false, true}) {
    const auto result = QwenXMLPayloadScanner::scan(text, acceptUnclosed);
    if (result.isComplete() && result.payload.end > size) runtime::fatal("block end past the text");
    if (result.position > size) runtime::fatal("position past the text");
    (void)parseQwenXMLFunctionCall(text, declaredTools(), acceptUnclosed);
  }
  if (const auto end = endOfToolCallFrame(text); end && *end > size) {
    runtime::fatal("frame end past the text");
  }
  (void)stripToolCallTags(text, "<tool_call>", "</tool_call>");
  return 0;
}
