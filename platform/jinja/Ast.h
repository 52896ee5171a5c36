#pragma once

// Syntax tree of a parsed template.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "jinja/Value.h"

namespace jinja::detail {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Args {
  std::vector<ExprPtr> positional;
  std::vector<std::pair<std::string, ExprPtr>> keyword;
  ExprPtr starArgs;
  ExprPtr starKwargs;
};

struct Expr {
  enum class Kind {
    Const,
    Name,
    List,
    Tuple,
    Dict,
    GetAttr,
    GetItem,
    Slice,
    Call,
    Filter,
    Test,
    Not,
    Neg,
    Pos,
    Binary,
    And,
    Or,
    Compare,
    CondExpr,
  };
  Kind kind = Kind::Const;
  int line = 1;
  // Name, GetAttr attribute, Filter and Test name, Binary operator.
  std::string name;
  Value constant;
  // Operands; Dict holds key, value, key, value, ...; Slice holds start,
  // stop, step (absent parts are null); Compare holds the first operand and
  // one operand per operator in `operators`.
  std::vector<ExprPtr> children;
  std::vector<std::string> operators;
  Args args;
  // Longest path to a leaf, counting this node.
  int height = 1;
};

struct Stmt;
using StmtPtr = std::unique_ptr<Stmt>;
using Body = std::vector<StmtPtr>;

// Assignment target: a name, a namespace attribute, or a tuple of names.
struct Target {
  std::string name;
  std::string attribute;  // non-empty for `ns.attr`
  std::vector<Target> items;
  bool isTuple = false;
};

struct MacroParam {
  std::string name;
  ExprPtr defaultValue;
};

struct Stmt {
  enum class Kind {
    Data,
    Print,
    If,
    For,
    Set,
    SetBlock,
    Macro,
    CallBlock,
    FilterBlock,
    Break,
    Continue,
    With,
    Scope,
  };
  Kind kind = Kind::Data;
  int line = 1;
  std::string text;  // Data, Macro name
  ExprPtr expr;      // Print, If test, For iterable, Set value, CallBlock call
  ExprPtr filter;    // For condition; SetBlock and FilterBlock filter chain (operand null)
  Target target;
  Body body;
  Body elseBody;
  bool recursive = false;
  std::vector<MacroParam> params;
  // With: targets and values.
  std::vector<std::pair<Target, ExprPtr>> assignments;
  // Macro: whether the body reads varargs, kwargs or caller.
  bool usesVarargs = false;
  bool usesKwargs = false;
  bool usesCaller = false;
};

}  // namespace jinja::detail
