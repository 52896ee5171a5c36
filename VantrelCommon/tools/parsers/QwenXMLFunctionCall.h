#pragma once

// XML-like function blocks as Qwen-style models write them inside a tool-call frame:
// «<function=get_weather>» «<parameter=city>» «Paris» «</parameter>» «</function>». The scanner
// tells a block that is still arriving from one that can never be a block, so streaming callers
// can wait or give up.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "VantrelCommon/tools/ToolCall.h"
#include "VantrelCommon/tools/values/LooseValue.h"

namespace VantrelCommon {

struct QwenXMLPayloadScanner {
  struct Parameter {
    std::string_view name;
    std::string_view value;  // untrimmed
  };
  // Names and values are views into the scanned text.
  struct Payload {
    std::string_view name;
    std::vector<Parameter> parameters;  // in the order written
    std::size_t end = 0;                // byte offset right after the block
  };
  struct ScanResult {
    enum class Kind { complete, malformed, needMore };
    Kind kind = Kind::needMore;
    Payload payload;           // complete
    std::size_t position = 0;  // malformed: where reading stopped

    bool isComplete() const { return kind == Kind::complete; }
  };

  // A function block from the start of the text. Only its "</function>" may be missing, and
  // only with acceptUnclosedFunction; a parameter without "</parameter>" always needs more.
  static ScanResult scan(std::string_view text, bool acceptUnclosedFunction);
};

// The call of a complete block followed by whitespace only.
std::optional<ToolCall> parseQwenXMLFunctionCall(std::string_view text,
                                                 const std::optional<ToolDefinitions>& tools,
                                                 bool acceptUnclosedFunction);

// A call from raw parameter texts: one leading and one trailing line feed dropped from each
// value, which is then shaped by the tool's declared "properties" when there are any (a text
// otherwise). A name given twice keeps its last value. No id.
ToolCall makeToolCall(std::string_view name,
                      const std::vector<QwenXMLPayloadScanner::Parameter>& rawParameters,
                      const std::optional<ToolDefinitions>& tools);

}  // namespace VantrelCommon
