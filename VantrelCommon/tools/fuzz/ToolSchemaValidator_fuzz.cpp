// libFuzzer target for the tool schema validator (both vocabularies: references, patterns) and
// argument normalisation: the input is a schema and an argument object as two JSON texts
// separated by a line feed. Malformed schemas never raise; every result is well formed.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "VantrelCommon/tools/validation/ArgumentNormalization.h"
#include "VantrelCommon/tools/validation/ToolSchemaValidator.h"
#include "json/Parse.h"
#include "runtime/Fatal.h"

using namespace VantrelCommon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\n');
  if (split == std::string_view::npos) return 0;
  LooseValue schema;
  LooseValue arguments;
  const auto schemaText = input.substr(0, split);
  const auto argumentsText = input.substr(split + 1);
  try {
    schema = json::parseOrdered(schemaText);
    arguments = json::parseOrdered(argumentsText, {.keepOverflowingNumbers = true});
  } catch (const json::ParseError&) {
    return 0;
  }
  const auto value = JSONValue::from(arguments);
  // Documents also with the exact values of the integers the texts write beyond 64 bits.
  const auto schemaNumbers = exactIntegerLiterals(schemaText, schema);
  const auto valueNumbers =
      exactValueNumbers(arguments, value, exactIntegerLiterals(argumentsText, arguments));
  const ToolSchemaValidator::ExactNumbers exact{.value = &valueNumbers, .schema = &schemaNumbers};
  for (const auto& [vocabulary, numbers] :
       {std::pair{ToolSchemaValidator::Vocabulary::toolArguments,
                  ToolSchemaValidator::ExactNumbers{}},
        std::pair{ToolSchemaValidator::Vocabulary::documents, ToolSchemaValidator::ExactNumbers{}},
        std::pair{ToolSchemaValidator::Vocabulary::documents, exact}}) {
    const auto result = ToolSchemaValidator::validateValue(value, schema, "$", vocabulary, numbers);
    if (result.isInvalid() == result.violations().empty()) runtime::fatal("inconsistent result");
    (void)ToolSchemaValidator::describe(result.violations());
  }

  if (const auto* object = value.ifObject()) {
    ToolDefinitions tools(1, LooseValue::object());
    tools[0]["function"] = {{"name", "f"}, {"parameters", schema}};
    const auto call = normalizeToolCallArguments({{"f", *object}, std::nullopt}, tools);
    if (call.function.arguments.size() != object->size()) runtime::fatal("arguments changed");
    (void)ToolSchemaValidator::validate(call.function.arguments, "f", tools);
  }
  (void)coerceJSONValue(value, &schema, 0);
  return 0;
}
