/*
 * Builds function-style tool definitions and reads their names back: toolSchema nests name,
 * description and parameters under "function", the place where toolName looks, and a schema whose
 * "function" is absent or no object yields an empty name.
 */
#include "VantrelCommon/tools/Tool.h"

namespace VantrelCommon {

std::string toolName(const LooseValue& schema) {
  const auto* function = looseEntry(schema, "function");
  if (function == nullptr || !function->is_object()) return {};
  return looseString(*function, "name").value_or(std::string());
}

LooseValue toolSchema(const std::string& name, const std::string& description,
                      const std::vector<ToolParameter>& parameters) {
  auto function = LooseValue::object();
  function["name"] = name;
  function["description"] = description;
  function["parameters"] = objectSchema(parameters);
  auto schema = LooseValue::object();
  schema["type"] = "function";
  schema["function"] = std::move(function);
  return schema;
}

}  // namespace VantrelCommon
