#pragma once

// The parameters of a tool built in code: each turns itself into the JSON-schema fragment that
// the tool lists under "properties"; the chat template shows it to the model, and argument
// normalisation and the schema validator read it back.

#include <memory>
#include <string>
#include <vector>

#include "VantrelCommon/tools/values/LooseValue.h"

namespace VantrelCommon {

struct ToolParameter;

// A parameter's type. The compound cases nest further types and parameters to any depth and
// share their payload between copies.
class ToolParameterType {
 public:
  // The cases in their order: array, object, string, bool, int, double, data.
  enum class Kind { array, object, string, boolean, integer, floating, data };

  static ToolParameterType array(ToolParameterType elementType);
  static ToolParameterType object(std::vector<ToolParameter> properties);
  static ToolParameterType string() { return ToolParameterType(Kind::string); }
  static ToolParameterType boolean() { return ToolParameterType(Kind::boolean); }
  static ToolParameterType integer() { return ToolParameterType(Kind::integer); }
  static ToolParameterType floating() { return ToolParameterType(Kind::floating); }
  static ToolParameterType data() { return ToolParameterType(Kind::data); }

  Kind kind() const { return kind_; }
  // The element type of an array; the members of an object (broken invariant otherwise).
  const ToolParameterType& elementType() const;
  const std::vector<ToolParameter>& properties() const;

  // The bare type fragment: "type" and, by case, "items", "properties" and "required", or
  // "contentEncoding".
  LooseValue fragment() const;

 private:
  explicit ToolParameterType(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::shared_ptr<const ToolParameterType> elementType_;
  std::shared_ptr<const std::vector<ToolParameter>> properties_;
};

struct ToolParameter {
  std::string name;
  ToolParameterType type;
  std::string description;
  bool isRequired = false;
  LooseValue extraProperties = LooseValue::object();  // further schema entries, merged last

  static ToolParameter required(std::string name, ToolParameterType type, std::string description,
                                LooseValue extraProperties = LooseValue::object());
  static ToolParameter optional(std::string name, ToolParameterType type, std::string description,
                                LooseValue extraProperties = LooseValue::object());

  // The type fragment, then "description" (also when empty), then every extra entry, each
  // replacing an entry of the same key. Computed on every read.
  LooseValue schema() const;
};

// The "properties" and "required" of an object schema built from parameters in order: a later
// parameter's schema replaces an earlier one of the same name, and "required" lists a name once
// for every required parameter that bears it.
LooseValue objectSchema(const std::vector<ToolParameter>& parameters);

}  // namespace VantrelCommon
