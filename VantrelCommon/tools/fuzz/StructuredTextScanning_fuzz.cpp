// libFuzzer target for the readers of hand-written structured text in model output: the
// bracket-aware scanner, bare-key JSON, Python literals, the leading-object scan, the raw-text
// preview and the conversion of argument text by a declared container type. None may crash,
// hang or recurse without bound; every failure is an empty result.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "VantrelCommon/tools/RejectedToolCall.h"
#include "VantrelCommon/tools/parsers/ToolCallParsingHelpers.h"
#include "VantrelCommon/tools/validation/ArgumentNormalization.h"
#include "VantrelCommon/tools/values/BareKeyJSONParser.h"
#include "VantrelCommon/tools/values/PythonLiteral.h"
#include "VantrelCommon/tools/values/StructuredTextScanner.h"
#include "runtime/Fatal.h"

using namespace VantrelCommon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const StructuredTextScanner gemma{{"\""}, "<|\"|>"};
  static const StructuredTextScanner pythonic{{"'", "\""}, std::nullopt};
  for (const auto* scanner : {&gemma, &pythonic}) {
    const auto colon = scanner->firstTopLevelIndex(":", text);
    if (colon && *colon >= text.size()) runtime::fatal("index past the end");
    for (std::size_t from : {std::size_t{0}, size / 2}) {
      const auto close = scanner->matchingCloseIndex(text, from);
      if (close && (*close <= from || *close >= text.size())) runtime::fatal("bad close index");
    }
    for (const auto piece : scanner->split(text, ",")) {
      if (piece.data() < text.data() || piece.data() + piece.size() > text.data() + text.size()) {
        runtime::fatal("piece outside the text");
      }
    }
    (void)BareKeyJSONParser{*scanner}.parse(text);
  }
  if (const auto value = parsePythonLiteral(text)) (void)JSONValue::from(*value);
  if (const auto object = JSONLeadingObjectScanner{}.leadingObject(text)) {
    if (object->object.size() + object->rest.size() > text.size()) runtime::fatal("bad object");
  }
  const auto preview = rawTextPreview(text, static_cast<std::int64_t>(size % 97));
  if (preview.preview.size() > size % 97 && preview.isTruncated) runtime::fatal("long preview");

  static const LooseValue arrays = LooseValue::parse(
      R"({"type": "array", "items": {"type": "object", "additionalProperties": {"type": "number"}}})");
  static const LooseValue objects =
      LooseValue::parse(R"({"type": "dict", "properties": {"a": {"type": "list"}}})");
  (void)coerceJSONValue(JSONValue::string(std::string(text)), &arrays, 0);
  (void)coerceJSONValue(JSONValue::string(std::string(text)), &objects, 0);
  return 0;
}
