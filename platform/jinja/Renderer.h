#pragma once

// Evaluates a parsed template: scopes, statements, expressions and the
// sandbox's attribute rules. One Renderer per render call.

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "jinja/Ast.h"
#include "jinja/Budget.h"
#include "jinja/RenderOptions.h"
#include "jinja/StackLimit.h"
#include "jinja/Value.h"

namespace jinja::detail {

struct Scope {
  std::shared_ptr<Scope> parent;
  std::unordered_map<std::string, Value> vars;
};

class Renderer {
 public:
  Renderer(const RenderOptions& options, std::shared_ptr<Scope> root);
  // Breaks the reference cycles a render leaves (macros held by the scopes
  // they capture, namespaces holding themselves).
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  void trackNamespace(const std::shared_ptr<Dict>& ns) { namespaces_.push_back(ns); }

  std::string run(const Body& body);

  Value call(const Value& callee, CallArgs& args);
  Value filter(const std::string& name, const Value& operand, CallArgs& args);
  bool test(const std::string& name, const Value& operand, CallArgs& args);
  Value getAttr(const Value& obj, const std::string& name);
  Value getItem(const Value& obj, const Value& key);

  // Loop iterations, counted against their own limit and as work.
  void countIterations(std::size_t n);

  const RenderOptions& options() const { return options_; }

 private:
  enum class Flow { Normal, Break, Continue };

  struct DepthGuard {
    explicit DepthGuard(Renderer& r);
    ~DepthGuard();
    Renderer& renderer;
  };

  Flow exec(const Body& body, const std::shared_ptr<Scope>& scope);
  Flow execStmt(const Stmt& s, const std::shared_ptr<Scope>& scope);
  void execFor(const Stmt& s, const std::shared_ptr<Scope>& scope, const Value& iterable,
               int depth);
  std::string capture(const Body& body, const std::shared_ptr<Scope>& scope);
  void write(std::string_view text);

  void assign(const Target& target, const Value& value, Scope& scope);
  Value makeMacro(const Stmt& s, const std::shared_ptr<Scope>& scope);
  Value invokeMacro(const Stmt& s, const std::shared_ptr<Scope>& defScope, CallArgs& args);

  Value eval(const Expr& e, const std::shared_ptr<Scope>& scope);
  Value evalInner(const Expr& e, const std::shared_ptr<Scope>& scope);
  CallArgs evalArgs(const Args& a, const std::shared_ptr<Scope>& scope, int line);
  Value applyFilterChain(const Expr& chain, Value operand, const std::shared_ptr<Scope>& scope);
  Value lookup(const std::string& name, const Scope& scope) const;
  Value slice(const Value& obj, const Value& start, const Value& stop, const Value& step);

  const RenderOptions& options_;
  Budget budget_;
  std::shared_ptr<Scope> root_;
  std::string* out_ = nullptr;
  std::size_t iterations_ = 0;
  std::size_t depth_ = 0;
  StackLimit stack_;
  std::vector<std::weak_ptr<Scope>> capturedScopes_;
  std::vector<std::weak_ptr<Dict>> namespaces_;
};

// Positional and keyword arguments bound to a builtin's parameter names.
class Params {
 public:
  Params(CallArgs& args, std::string_view function, std::initializer_list<const char*> names);
  // The argument for parameter i, or null when not given.
  const Value* get(std::size_t i) const { return i < bound_.size() ? bound_[i] : nullptr; }
  Value getOr(std::size_t i, Value fallback) const;

 private:
  std::vector<const Value*> bound_;
};

}  // namespace jinja::detail
