#pragma once

// The filters, tests, methods and global functions templates can call.

#include <optional>
#include <string>
#include <unordered_map>

#include "jinja/Value.h"

namespace jinja::detail {

class Renderer;

bool isFilterName(const std::string& name);
bool isTestName(const std::string& name);

Value applyFilter(Renderer& r, const std::string& name, const Value& operand, CallArgs& args);
bool applyTest(Renderer& r, const std::string& name, const Value& operand, CallArgs& args);

// Python attribute of a str, list, tuple or dict (a bound method), an unsafe
// undefined for mutating methods, or nothing when the type has no such attribute.
std::optional<Value> pythonAttribute(const Value& obj, const std::string& name);

// The global functions: range, dict, namespace, cycler, joiner,
// raise_exception, strftime_now.
void addGlobals(std::unordered_map<std::string, Value>& vars);

// json.dumps(value, ensure_ascii=False, indent, separators, sort_keys).
std::string toJson(const Value& v, const Value& indent, const std::string& itemSep,
                   const std::string& keySep, bool sortKeys);

// Python's binary operators: + - * / // % ** and ~.
Value binaryOp(const std::string& op, const Value& a, const Value& b);

// Python's printf-style `format % args`.
std::string percentFormat(const std::string& format, const Value& args);
// Python's str.format, or str.format_map when `mapping` is given.
std::string strFormat(Renderer& r, const std::string& format, CallArgs& args,
                      const Value* mapping = nullptr);

}  // namespace jinja::detail
