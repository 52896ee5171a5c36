/*
 * Converts tool calls to and from JSON, builds their arguments from loose values and hashes them.
 * ToolCall handles "function" and "id" itself and leaves the nested name and arguments to
 * Function, in decoding, encoding and hashing alike.
 */
#include "VantrelCommon/tools/ToolCall.h"

#include <map>

#include "VantrelCommon/tools/values/HashCombine.h"

namespace VantrelCommon {
namespace {}  // namespace

// The base class is initialised before the members, so the message copies both names before they
// are moved into the fields.
ToolError::ToolError(std::string expected, std::string actual)
    : std::runtime_error("Tool name mismatch: expected '" + expected + "' but got '" + actual +
                         "'"),
      expected_(std::move(expected)),
      actual_(std::move(actual)) {}

ToolError ToolError::nameMismatch(std::string expected, std::string actual) {
  return ToolError(std::move(expected), std::move(actual));
}

ToolCall::Function ToolCall::Function::fromLooseArguments(std::string name,
                                                          const LooseValue& arguments) {
  Function function{std::move(name), {}};
  if (arguments.is_object()) {
    for (const auto& [key, value] : arguments.items()) {
      function.arguments.insert_or_assign(key, JSONValue::from(value));
    }
  }
  return function;
}

// Both members are required, so a call without arguments must still carry an empty "arguments"
// object. The members are gathered in a std::map first and then copied into the Object in key
// order.
ToolCall::Function ToolCall::Function::decode(const json::Decoder& decoder) {
  const auto members = decoder.container();
  auto name = members.required<std::string>("name");
  auto arguments = members.required<std::map<std::string, JSONValue>>("arguments");
  return {std::move(name), JSONValue::Object(arguments.begin(), arguments.end())};
}

void ToolCall::Function::encode(json::Encoder& encoder) const {
  encoder.encode("name", name);
  encoder.encode("arguments", JSONValue::anyDictionary(arguments));
}

std::size_t ToolCall::Function::hash() const {
  std::size_t seed = std::hash<std::string>()(name);
  hashCombine(seed, hashMembers(arguments));
  return seed;
}

ToolCall ToolCall::decode(const json::Decoder& decoder) {
  const auto members = decoder.container();
  auto function = members.required<Function>("function");
  auto id = members.optional<std::string>("id");
  return {std::move(function), std::move(id)};
}

void ToolCall::encode(json::Encoder& encoder) const {
  encoder.encode("function", function);
  encoder.encode("id", id);
}

std::size_t ToolCall::hash() const {
  std::size_t seed = function.hash();
  if (id) {
    // A marker for presence is mixed in ahead of the id's own hash, so having an id and having
    // none take different paths into the seed.
    hashCombine(seed, 1);
    hashCombine(seed, std::hash<std::string>()(*id));
  } else {
    hashCombine(seed, 0);
  }
  return seed;
}

std::size_t hashMembers(const JSONValue::Object& members) {
  // Starting from the count gives objects of different sizes different seeds; an empty object
  // hashes to 0.
  std::size_t seed = members.size();
  for (const auto& [key, value] : members) {
    hashCombine(seed, std::hash<std::string>()(key));
    hashCombine(seed, value.hash());
  }
  return seed;
}

}  // namespace VantrelCommon
