#pragma once

// Tools: functions a model may ask the caller to run. A tool carries its schema (what the chat
// template shows the model) and its handler (what runs).

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "VantrelCommon/tools/ToolParameter.h"
#include "VantrelCommon/tools/values/LooseValue.h"

namespace VantrelCommon {

class ToolProtocol {
 public:
  virtual ~ToolProtocol() = default;
  virtual const LooseValue& schema() const = 0;
};

// The "name" of a tool definition's "function" dictionary; empty when there is none.
std::string toolName(const LooseValue& schema);

// The schema of a tool built from its parameters: {"type": "function", "function": {"name",
// "description", "parameters": {"type": "object", "properties", "required"}}}.
LooseValue toolSchema(const std::string& name, const std::string& description,
                      const std::vector<ToolParameter>& parameters);

// Input and Output are records with a JSON coding both ways (json::Decoding and
// json::Encoding). The handler may block and may throw; it may be called from any thread.
template <class Input, class Output>
class Tool : public ToolProtocol {
 public:
  using Handler = std::function<Output(Input)>;

  Tool(LooseValue schema, Handler handler)
      : schema_(std::move(schema)), handler_(std::move(handler)) {}
  Tool(const std::string& name, const std::string& description,
       const std::vector<ToolParameter>& parameters, Handler handler)
      : Tool(toolSchema(name, description, parameters), std::move(handler)) {}

  const LooseValue& schema() const override { return schema_; }
  const Handler& handler() const { return handler_; }
  std::string name() const { return toolName(schema_); }

 private:
  LooseValue schema_;
  Handler handler_;
};

}  // namespace VantrelCommon
