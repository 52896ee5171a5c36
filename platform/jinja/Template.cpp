#include "jinja/Template.h"

#include <nlohmann/json.hpp>

#include "jinja/Builtins.h"
#include "jinja/Parser.h"
#include "jinja/Renderer.h"

namespace jinja {

namespace detail {

struct Program {
  Body body;
};

namespace {

constexpr int kMaxContextDepth = 512;

// Unknown filters and tests are errors of the template text, as in jinja2, except in the
// conditional parts of the frame they appear in (if statements and conditional expressions, up to
// the next statement with a body of its own): there they fail only when they run.
void checkNames(const Expr& e, bool conditional) {
  if (!conditional && e.kind == Expr::Kind::Filter && !isFilterName(e.name)) {
    throw TemplateSyntaxError("No filter named '" + e.name + "'.",
                              static_cast<std::size_t>(e.line));
  }
  if (!conditional && e.kind == Expr::Kind::Test && !isTestName(e.name)) {
    throw TemplateSyntaxError("No test named '" + e.name + "'.", static_cast<std::size_t>(e.line));
  }
  conditional = conditional || e.kind == Expr::Kind::CondExpr;
  for (const auto& c : e.children) {
    if (c) {
      checkNames(*c, conditional);
    }
  }
  for (const auto& a : e.args.positional) {
    checkNames(*a, conditional);
  }
  for (const auto& [k, a] : e.args.keyword) {
    checkNames(*a, conditional);
  }
  if (e.args.starArgs) {
    checkNames(*e.args.starArgs, conditional);
  }
  if (e.args.starKwargs) {
    checkNames(*e.args.starKwargs, conditional);
  }
}

void checkNames(const Body& body, bool conditional) {
  for (const auto& s : body) {
    // An if statement's test and branches share its frame; the bodies of loops, macros, calls,
    // filter, set and with blocks, their loop conditions, filters and defaults are frames of
    // their own. Loop iterables, call expressions and with values belong to the outer frame.
    const bool isIf = s->kind == Stmt::Kind::If;
    if (s->expr) {
      checkNames(*s->expr, conditional || isIf);
    }
    if (s->filter) {
      checkNames(*s->filter, false);
    }
    for (const auto& p : s->params) {
      if (p.defaultValue) {
        checkNames(*p.defaultValue, false);
      }
    }
    for (const auto& [t, e] : s->assignments) {
      checkNames(*e, conditional);
    }
    checkNames(s->body, isIf);
    checkNames(s->elseBody, isIf);
  }
}

Value fromJson(const nlohmann::ordered_json& j, int depth) {
  if (depth > kMaxContextDepth) {
    throw TemplateRuntimeError(
        "the context nests deeper than " + std::to_string(kMaxContextDepth) + " levels", 0);
  }
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::null:
      return Value::none();
    case nlohmann::ordered_json::value_t::boolean:
      return Value::fromBool(j.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer:
      return Value::fromInt(j.get<std::int64_t>());
    case nlohmann::ordered_json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Value::fromFloat(static_cast<double>(u));
      }
      return Value::fromInt(static_cast<std::int64_t>(u));
    }
    case nlohmann::ordered_json::value_t::number_float:
      return Value::fromFloat(j.get<double>());
    case nlohmann::ordered_json::value_t::string:
      return Value::fromString(j.get<std::string>());
    case nlohmann::ordered_json::value_t::array: {
      ValueList items;
      items.reserve(j.size());
      for (const auto& item : j) {
        items.push_back(fromJson(item, depth + 1));
      }
      return Value::fromList(std::move(items));
    }
    case nlohmann::ordered_json::value_t::object: {
      auto d = std::make_shared<Dict>();
      d->entries.reserve(j.size());
      for (const auto& [k, v] : j.items()) {
        d->entries.emplace_back(Value::fromString(k), fromJson(v, depth + 1));
      }
      return Value::fromDict(std::move(d));
    }
    default:
      return Value::none();
  }
}

}  // namespace
}  // namespace detail

Template::Template(std::shared_ptr<const detail::Program> program) : program_(std::move(program)) {}

Template Template::parse(std::string_view source) {
  auto program = std::make_shared<detail::Program>();
  program->body = detail::parseTemplate(source);
  detail::checkNames(program->body, false);
  return Template(std::move(program));
}

std::string Template::render(const nlohmann::ordered_json& context,
                             const RenderOptions& options) const {
  if (!program_) {
    throw TemplateRuntimeError("render() on a moved-from template", 0);
  }
  auto globals = std::make_shared<detail::Scope>();
  detail::addGlobals(globals->vars);
  auto root = std::make_shared<detail::Scope>(detail::Scope{globals, {}});
  if (context.is_object()) {
    for (const auto& [k, v] : context.items()) {
      root->vars[k] = detail::fromJson(v, 0);
    }
  }
  detail::Renderer renderer(options, root);
  try {
    return renderer.run(program_->body);
  } catch (const detail::ValueError& e) {
    throw TemplateRuntimeError(e.message, 0);
  }
}

}  // namespace jinja
