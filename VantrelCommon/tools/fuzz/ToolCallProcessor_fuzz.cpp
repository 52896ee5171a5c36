// libFuzzer target for the streaming tool-call processor over model-written text. The first
// byte picks the format, whether tools are declared and the policies; the rest is the stream,
// cut into chunks at every 0x01 byte. Nothing may crash, hang or grow without bound, and at the
// end of generation nothing may stay held back.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/tools/ToolCallFormat.h"
#include "VantrelCommon/tools/ToolCallProcessor.h"
#include "runtime/Fatal.h"

using namespace VantrelCommon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto selector = data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto format = allToolCallFormats[selector % allToolCallFormats.size()];
  const bool withTools = (selector / 13) % 2 == 1;
  const ToolCallPolicy policy{allToolCallRecoveryPolicies[(selector / 26) % 3],
                              (selector / 78) % 2 == 1 ? ToolCallValidationPolicy::strict
                                                       : ToolCallValidationPolicy::permissive};
  static const ToolDefinitions tools = {
      LooseValue::parse(R"({"type": "function", "function": {"name": "get_weather",
          "parameters": {"type": "object", "properties": {"city": {"type": "string"},
          "days": {"type": "integer"}}, "required": ["city"]}}})"),
      LooseValue::parse(R"({"type": "function", "function": {"name": "f"}})")};

  ToolCallProcessor processor(format, withTools ? std::optional(tools) : std::nullopt, policy);
  std::size_t outputs = 0;
  std::size_t start = 0;
  while (start <= stream.size()) {
    auto end = stream.find('\x01', start);
    if (end == std::string_view::npos) end = stream.size();
    outputs += processor.processChunkOutputs(stream.substr(start, end - start)).size();
    start = end + 1;
  }
  outputs += processor.processEOSOutputs().size();
  // The end of generation leaves nothing behind: a new stretch of plain text passes at once.
  const auto after = processor.processChunkOutputs("plain");
  if (after.size() != 1 || after[0].kind() != ToolCallProcessor::Output::Kind::response) {
    runtime::fatal("text held back after the end of generation");
  }
  if (processor.rejectedToolCallCount() < 0 || outputs > 8 * size + 8) {
    runtime::fatal("more outputs than the text can hold");
  }
  return 0;
}
