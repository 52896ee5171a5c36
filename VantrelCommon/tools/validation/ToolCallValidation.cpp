/*
 * Normalises a call's arguments and, under the strict policy, validates that normalised copy
 * rather than the arguments as they arrived.
 */
#include "VantrelCommon/tools/validation/ToolCallValidation.h"

#include "VantrelCommon/tools/validation/ArgumentNormalization.h"
#include "VantrelCommon/tools/validation/ToolSchemaValidator.h"

namespace VantrelCommon {

CheckedToolCall checkToolCall(const ToolCall& call, const std::optional<ToolDefinitions>& tools,
                              ToolCallValidationPolicy policy) {
  CheckedToolCall checked{normalizeToolCallArguments(call, tools), std::nullopt};
  if (policy == ToolCallValidationPolicy::strict) {
    const auto result = ToolSchemaValidator::validate(checked.call.function.arguments,
                                                      checked.call.function.name, tools);
    // An unknown result passes like a valid one; the normalised call is returned in either case.
    if (result.isInvalid()) {
      checked.violation = ToolSchemaValidator::describe(result.violations(), 3);
    }
  }
  return checked;
}

}  // namespace VantrelCommon
