// libFuzzer target for the plain-text tool-call recovery scanner. The first byte picks the
// generation's format and the recovery policy; the rest is the stream, cut into chunks at every
// 0x01 byte. Nothing may crash or hang, and the scanner never loses text: what it releases, in
// order, and what the fast path lets through, is exactly the text it was given.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "VantrelCommon/tools/recovery/TextToolCallRecoveryScanner.h"
#include "runtime/Fatal.h"

using namespace VantrelCommon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto selector = data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto format = allToolCallFormats[selector % allToolCallFormats.size()];
  const auto policy = allToolCallRecoveryPolicies[(selector / 13) % 3];
  static const ToolDefinitions tools = {
      LooseValue::parse(R"({"type": "function", "function": {"name": "get_weather",
          "parameters": {"type": "object", "properties": {"days": {"type": "integer"}}}}})"),
      LooseValue::parse(R"({"type": "function", "function": {"name": "f"}})")};
  // A small bound lets the fuzzer reach the overflow paths.
  const std::size_t bound = (selector / 39) % 2 == 1 ? 64 : 65536;
  auto scanner = TextToolCallRecoveryScanner::make(
      format, policy, tools, std::set<std::string, std::less<>>{"get_weather", "f"}, bound);
  if (!scanner) runtime::fatal("no scanner with allowed names");

  std::string given;
  std::string released;
  const auto collect = [&](const std::vector<TextToolCallRecoveryScanner::Output>& outputs) {
    for (const auto& output : outputs) {
      if (output.text.empty()) runtime::fatal("an empty output");
      released += output.text;
    }
  };
  std::size_t start = 0;
  while (start <= stream.size()) {
    auto end = stream.find('\x01', start);
    if (end == std::string_view::npos) end = stream.size();
    const auto chunk = stream.substr(start, end - start);
    given += chunk;
    if (scanner->canPassThrough(chunk)) {
      released += chunk;
    } else {
      collect(scanner->process(chunk));
    }
    start = end + 1;
  }
  collect(scanner->finish());
  if (released != given) runtime::fatal("the scanner lost or changed text");
  (void)scanner->recoverToolCall(stream, true);
  (void)scanner->recoverMistralToolCalls(stream);
  return 0;
}
