// libFuzzer target for the reading of JSON values and tool calls from model output: JSONValue
// decoding, one JSON tool call from bytes, the JSON form of a tool call, and the conversions and
// comparisons of the values read. Reading may fail with a decoding error; nothing else may
// happen, and a value read must survive its own round trips.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "VantrelCommon/tools/ToolCall.h"
#include "VantrelCommon/tools/parsers/ToolCallParsingHelpers.h"
#include "VantrelCommon/tools/values/JSONValue.h"
#include "json/Decoder.h"
#include "json/Encoder.h"
#include "runtime/Fatal.h"

using namespace VantrelCommon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto value = json::decode<JSONValue>(text, kJSONValueParseOptions);
    const auto again = JSONValue::from(value.anyValue());
    if (!(again == value) || again.hash() != value.hash()) runtime::fatal("round trip differs");
    if (!(json::decode<JSONValue>(json::encode(value)) == value)) runtime::fatal("coding differs");
    (void)value.asSchema();
  } catch (const json::DecodingError&) {
  }
  try {
    const auto call = json::decode<ToolCall>(text, kJSONValueParseOptions);
    if (!(json::decode<ToolCall>(json::encode(call)) == call)) runtime::fatal("call differs");
  } catch (const json::DecodingError&) {
  }
  if (const auto call = decodeJSONToolCall(text)) {
    (void)JSONValue::anyDictionary(call->function.arguments);
    (void)call->hash();
  }
  return 0;
}
