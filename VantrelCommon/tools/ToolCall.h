#pragma once

// A tool call as a model wrote it: function name, arguments and an optional call id. Its JSON
// form is {"function": {"name": ..., "arguments": {...}}, "id": ...}, "arguments" an object
// (not a string holding JSON), "id" left out when absent.

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "VantrelCommon/tools/Tool.h"
#include "VantrelCommon/tools/values/JSONValue.h"
#include "json/Decoder.h"
#include "json/Encoder.h"

namespace VantrelCommon {

class ToolError : public std::runtime_error {
 public:
  enum class Kind { nameMismatch };

  // "Tool name mismatch: expected '<tool's name>' but got '<call's name>'".
  static ToolError nameMismatch(std::string expected, std::string actual);

  Kind kind() const { return Kind::nameMismatch; }
  const std::string& expected() const { return expected_; }
  const std::string& actual() const { return actual_; }

 private:
  ToolError(std::string expected, std::string actual);
  std::string expected_;
  std::string actual_;
};

struct ToolCall {
  struct Function {
    std::string name;
    JSONValue::Object arguments;

    // Loose arguments (a loose dictionary; anything else gives no arguments), each value
    // converted with JSONValue::from under its key.
    static Function fromLooseArguments(std::string name, const LooseValue& arguments);

    static constexpr std::string_view kTypeName = "Function";
    static Function decode(const json::Decoder& decoder);
    void encode(json::Encoder& encoder) const;

    friend bool operator==(const Function&, const Function&) = default;
    std::size_t hash() const;
  };

  Function function;
  std::optional<std::string> id;

  static constexpr std::string_view kTypeName = "ToolCall";
  static ToolCall decode(const json::Decoder& decoder);
  void encode(json::Encoder& encoder) const;

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
  std::size_t hash() const;

  // Runs the call against a typed tool on the calling thread: the names must agree, the
  // arguments are written as one JSON document and read as Input (unknown arguments ignored),
  // then the handler runs. Writer, decoder and handler errors pass through unchanged.
  template <class Input, class Output>
  Output execute(const Tool<Input, Output>& tool) const;
};

// The order-free hash of argument members (equal objects hash equally).
std::size_t hashMembers(const JSONValue::Object& members);

template <class Input, class Output>
Output ToolCall::execute(const Tool<Input, Output>& tool) const {
  const std::string name = tool.name();
  if (name != function.name) throw ToolError::nameMismatch(name, function.name);
  const std::string document = json::write(JSONValue::anyDictionary(function.arguments));
  Input input = json::decode<Input>(document);
  return tool.handler()(std::move(input));
}

}  // namespace VantrelCommon

template <>
struct std::hash<VantrelCommon::ToolCall> {
  std::size_t operator()(const VantrelCommon::ToolCall& call) const { return call.hash(); }
};
template <>
struct std::hash<VantrelCommon::ToolCall::Function> {
  std::size_t operator()(const VantrelCommon::ToolCall::Function& function) const {
    return function.hash();
  }
};
