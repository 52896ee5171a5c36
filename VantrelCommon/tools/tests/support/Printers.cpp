/*
 * Writes values as JSON for gtest, which finds PrintTo through the namespace of the printed type.
 */
#include "support/Printers.h"

#include "json/Writer.h"

namespace VantrelCommon {

namespace {
std::string text(const LooseValue& value) {
  // A value the writer refuses prints its error text, so that reporting a failed assertion doesn't
  // itself throw.
  try {
    return json::write(value);
  } catch (const std::exception& error) {
    return std::string("<") + error.what() + ">";
  }
}
}  // namespace

void PrintTo(const JSONValue& value, std::ostream* out) {
  // Indexed by the numeric value of Kind, so the order must follow that enum.
  static const char* const kinds[] = {"null", "bool", "int", "double", "string", "array", "object"};
  *out << kinds[static_cast<int>(value.kind())] << "(" << text(value.anyValue()) << ")";
}

void PrintTo(const ToolCall& call, std::ostream* out) {
  *out << text(json::toJson(call));
}

}  // namespace VantrelCommon
