/*
 * Walks a parsed template and builds its text: run starts from the root scope, exec steps through
 * statements, eval computes expressions, and printed results go to the buffer out_ points at. Code
 * that needs rendered text as a value, such as a macro call or a set block, points out_ at a local
 * buffer and has to put the old one back, on errors too. Reading a name walks the Scope chain
 * towards the root, while a plain assignment writes only to the scope it is handed. Break and
 * continue travel upwards as Flow return values. A ValueError carries no line, so the nearest
 * handler on the way out rethrows it as a TemplateRuntimeError with one.
 */
#include "jinja/Renderer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "jinja/Builtins.h"
#include "jinja/TemplateError.h"
#include "unicode/Unicode.h"

namespace jinja::detail {
namespace {

// None stands alone in messages, while other kinds read as the type name followed by "object".
std::string objectTypeRepr(const Value& v) {
  return v.isNone() ? "None" : typeName(v) + " object";
}

// A missing attribute is an undefined value and not an error, so a template can still test it or
// give it a default.
Value noAttribute(const Value& obj, const std::string& name) {
  return Value::undefined("'" + objectTypeRepr(obj) + "' has no attribute '" + name + "'");
}

// String keys share the attribute wording, so obj.x and obj['x'] give the same message when both
// miss.
Value noElement(const Value& obj, const Value& key) {
  if (key.isString()) {
    return noAttribute(obj, key.str());
  }
  return Value::undefined(objectTypeRepr(obj) + " has no element " + toRepr(key));
}

// Requires more than four characters so that something stands between the two pairs of
// underscores: "__a__" counts, "____" does not.
bool isDunder(const std::string& name) {
  return name.size() > 4 && name.starts_with("__") && name.ends_with("__");
}

// The true flag marks the value as unsafe, which containsValue turns into an error where a plain
// undefined would just contain nothing.
Value unsafeAttribute(const Value& obj, const std::string& name) {
  return Value::undefined(
      "access to attribute '" + name + "' of '" + typeName(obj) + "' object is unsafe.", true);
}

// Tests `item in container`. Strings search for a substring, sequences compare item by item, and
// dicts look among their keys only.
bool containsValue(const Value& container, const Value& item) {
  switch (container.kind) {
    case Value::Kind::String:
      if (!item.isString()) {
        fail("'in <string>' requires string as left operand, not " + typeName(item));
      }
      // The scan is paid for before it starts, at the full length of the container even if the
      // match comes early.
      Budget::chargeText(container.str().size());
      return container.str().find(item.str()) != std::string::npos;
    case Value::Kind::List:
    case Value::Kind::Tuple:
      if (container.lazy) {
        // Python's `in` advances an iterator only up to the match.
        while (auto v = nextItem(container)) {
          // Items before the match, and the match itself, are used up: a later read of the same
          // iterator continues after them.
          if (equals(*v, item)) {
            return true;
          }
        }
        return false;
      }
      Budget::charge(container.items().size());
      for (const auto& v : container.items()) {
        if (equals(v, item)) {
          return true;
        }
      }
      return false;
    case Value::Kind::Dict:
      // Looks up keys; a value held under some key is not found this way.
      return container.dict->find(item) != nullptr;
    case Value::Kind::Undefined:
      if (container.unsafe) {
        fail(container.str());
      }
      return false;
    default:
      fail("argument of type '" + typeName(container) + "' is not iterable");
  }
}

// Text the arguments of a call hand to it, as work.
void chargeArguments(const CallArgs& args) {
  // Only strings passed directly are counted. A list of long strings adds nothing here, so a
  // callee that reads such text has to charge for it itself.
  std::size_t bytes = 0;
  for (const auto& v : args.positional) {
    bytes += v.isString() ? v.str().size() : 0;
  }
  for (const auto& [k, v] : args.keyword) {
    bytes += v.isString() ? v.str().size() : 0;
  }
  // The fixed cost applies even without arguments, so a loop of empty calls still uses up the
  // budget.
  Budget::charge(Budget::kCallUnits);
  Budget::chargeText(bytes);
}

}  // namespace

Renderer::Renderer(const RenderOptions& options, std::shared_ptr<Scope> root)
    : options_(options), budget_(options), root_(std::move(root)) {}

// Breaks ownership cycles. A macro stored in a scope holds that same scope through its closure,
// and a namespace can hold a value that leads back to itself, so reference counts alone would not
// free them. The lists keep weak pointers, so whatever has already gone is skipped. A macro that
// outlives the renderer finds its captured scope emptied.
Renderer::~Renderer() {
  for (auto& weak : capturedScopes_) {
    if (auto scope = weak.lock()) {
      scope->vars.clear();
    }
  }
  for (auto& weak : namespaces_) {
    if (auto ns = weak.lock()) {
      ns->entries.clear();
    }
  }
}

// Counts one level of nesting for as long as the guard lives. The real stack is checked first,
// because the configured depth may be more than this thread's stack can hold.
Renderer::DepthGuard::DepthGuard(Renderer& r) : renderer(r) {
  if (renderer.stack_.exhausted()) {
    fail("maximum recursion depth exceeded: the thread's stack is nearly exhausted");
  }
  if (++renderer.depth_ > renderer.options_.maxRecursionDepth) {
    // The destructor does not run when the constructor throws, so the increment has to be undone
    // here or the count would stay one too high.
    --renderer.depth_;
    fail("maximum recursion depth exceeded (" +
         std::to_string(renderer.options_.maxRecursionDepth) + ")");
  }
}

Renderer::DepthGuard::~DepthGuard() {
  --renderer.depth_;
}

// Adds n to a total shared by all loops of the render. Reaching the limit exactly is allowed; the
// next iteration fails.
void Renderer::countIterations(std::size_t n) {
  Budget::charge(n * Budget::kIterationUnits);
  iterations_ += n;
  if (iterations_ > options_.maxLoopIterations) {
    fail("loop iterations exceed the limit of " + std::to_string(options_.maxLoopIterations));
  }
}

std::string Renderer::run(const Body& body) {
  std::string out;
  out_ = &out;
  // The root scope is used directly, without a child scope, so top-level assignments land in root_
  // itself.
  exec(body, root_);
  return out;
}

void Renderer::write(std::string_view text) {
  // Checked before appending so that an oversized text is never built. The size is that of the
  // current buffer, so captured text is measured on its own and again when it is written to the
  // outer buffer.
  Budget::checkText(out_->size() + text.size());
  Budget::chargeText(text.size());
  out_->append(text);
}

// Renders a body into a string. Calls nest, because each one remembers the buffer it replaced. The
// Flow result of exec is dropped, so a break inside the body ends the captured text but does not
// reach a loop outside it.
std::string Renderer::capture(const Body& body, const std::shared_ptr<Scope>& scope) {
  std::string buffer;
  std::string* saved = out_;
  out_ = &buffer;
  try {
    exec(body, scope);
  } catch (...) {
    // Without this, out_ would keep pointing at the local buffer after it is destroyed.
    out_ = saved;
    throw;
  }
  out_ = saved;
  return buffer;
}

// Stops at the first statement that breaks or continues and hands that Flow to the caller; execFor
// is where it is finally acted on.
Renderer::Flow Renderer::exec(const Body& body, const std::shared_ptr<Scope>& scope) {
  for (const auto& s : body) {
    const Flow f = execStmt(*s, scope);
    if (f != Flow::Normal) {
      return f;
    }
  }
  return Flow::Normal;
}

Renderer::Flow Renderer::execStmt(const Stmt& s, const std::shared_ptr<Scope>& scope) {
  try {
    switch (s.kind) {
      case Stmt::Kind::Data:
        write(s.text);
        return Flow::Normal;
      case Stmt::Kind::Print: {
        const Value v = eval(*s.expr, scope);
        write(toStr(v));
        return Flow::Normal;
      }
      case Stmt::Kind::If:
        // Returns the Flow of the chosen branch, which lets a break inside an if reach the
        // enclosing loop.
        return exec(truthy(eval(*s.expr, scope)) ? s.body : s.elseBody, scope);
      case Stmt::Kind::For:
        execFor(s, scope, eval(*s.expr, scope), 0);
        return Flow::Normal;
      case Stmt::Kind::Set:
        assign(s.target, eval(*s.expr, scope), *scope);
        return Flow::Normal;
      case Stmt::Kind::SetBlock: {
        // The body runs in a child scope, so names set inside it vanish with it; only the captured
        // text is assigned in the outer scope.
        Value v = Value::fromString(capture(s.body, std::make_shared<Scope>(Scope{scope, {}})));
        if (s.filter) {
          v = applyFilterChain(*s.filter, v, scope);
        }
        assign(s.target, v, *scope);
        return Flow::Normal;
      }
      case Stmt::Kind::Macro:
        // Stored like any other variable, so a macro can be called only after its definition has
        // run, and a later assignment to the name replaces it.
        scope->vars[s.text] = makeMacro(s, scope);
        return Flow::Normal;
      case Stmt::Kind::CallBlock: {
        const Expr& callExpr = *s.expr;
        CallArgs args = evalArgs(callExpr.args, scope, callExpr.line);
        // The block's body is passed as a keyword argument named caller. invokeMacro accepts it if
        // the macro has such a parameter, uses caller or collects kwargs, and otherwise rejects
        // the call.
        args.keyword.emplace_back("caller", makeMacro(s, scope));
        const Value callee = eval(*callExpr.children[0], scope);
        write(toStr(call(callee, args)));
        return Flow::Normal;
      }
      case Stmt::Kind::FilterBlock: {
        const Value body =
            Value::fromString(capture(s.body, std::make_shared<Scope>(Scope{scope, {}})));
        write(toStr(applyFilterChain(*s.filter, body, scope)));
        return Flow::Normal;
      }
      case Stmt::Kind::Break:
        return Flow::Break;
      case Stmt::Kind::Continue:
        return Flow::Continue;
      case Stmt::Kind::With: {
        auto inner = std::make_shared<Scope>(Scope{scope, {}});
        for (const auto& [target, expr] : s.assignments) {
          // Expressions are evaluated in the outer scope and stored in the inner one, so they do
          // not see each other: in `with a=1, b=a`, b takes the a from outside the block.
          assign(target, eval(*expr, scope), *inner);
        }
        return exec(s.body, inner);
      }
      case Stmt::Kind::Scope:
        exec(s.body, std::make_shared<Scope>(Scope{scope, {}}));
        return Flow::Normal;
    }
  } catch (const ValueError& e) {
    // Gives the statement's line to errors that no expression inside it has already located, such
    // as a failed unpacking or the output limit.
    throw TemplateRuntimeError(e.message, static_cast<std::size_t>(s.line));
  }
  return Flow::Normal;
}

// Runs one level of a loop. A recursive loop re-enters this method through its loop value with
// depth raised by one, so each level has its own items, counters and memory for changed.
void Renderer::execFor(const Stmt& s, const std::shared_ptr<Scope>& scope, const Value& iterable,
                       int depth) {
  // The items are collected up front, because length, revindex, last and nextitem need to know
  // what is still to come.
  ValueList items = iterate(iterable);
  if (s.filter) {
    ValueList kept;
    for (const auto& item : items) {
      // Filtering counts against the iteration limit as well: five items of which three are kept
      // cost eight iterations.
      countIterations(1);
      // The filter gets a scope of its own without a new loop value, so `loop` in the condition
      // means an enclosing loop, if there is one.
      auto inner = std::make_shared<Scope>(Scope{scope, {}});
      assign(s.target, item, *inner);
      if (truthy(eval(*s.filter, inner))) {
        kept.push_back(item);
      }
    }
    // Replaced before counting, so loop.length and the indices describe only the kept items.
    items = std::move(kept);
  }
  if (items.empty()) {
    exec(s.elseBody, scope);
    return;
  }
  const auto n = static_cast<std::int64_t>(items.size());
  // Held outside the iterations and shared by their changed functions, so each call compares with
  // the one before it, even from an earlier iteration.
  auto lastChanged = std::make_shared<std::optional<Value>>();
  std::shared_ptr<const Callable> recurse;
  if (s.recursive) {
    // Makes loop(children) render the same statement over new items and return the text. It
    // captures the scope around the loop, not that of the current iteration, so the nested level
    // does not see variables set in the body that called it.
    recurse = std::make_shared<Callable>(
        Callable{"loop", [this, &s, scope, depth](Renderer&, CallArgs& args) {
                   if (args.positional.size() != 1 || !args.keyword.empty()) {
                     fail("loop() takes exactly one argument");
                   }
                   // Guards against data that nests without end; the guard lives until the nested
                   // level has finished.
                   DepthGuard guard(*this);
                   std::string buffer;
                   std::string* saved = out_;
                   out_ = &buffer;
                   try {
                     execFor(s, scope, args.positional[0], depth + 1);
                   } catch (...) {
                     out_ = saved;
                     throw;
                   }
                   out_ = saved;
                   return Value::fromString(std::move(buffer));
                 }});
  }
  bool completed = false;
  for (std::int64_t i = 0; i < n; ++i) {
    countIterations(1);
    // A fresh scope for each iteration: what the body sets is gone in the next one. Lasting state
    // has to go through a namespace.
    auto inner = std::make_shared<Scope>(Scope{scope, {}});
    const auto idx = static_cast<std::size_t>(i);
    assign(s.target, items[idx], *inner);
    auto attrs = std::make_shared<Dict>();
    auto put = [&](const char* key, Value v) {
      // Appended directly, since the keys below are all different and there is no earlier entry to
      // replace.
      attrs->entries.emplace_back(Value::fromString(key), std::move(v));
    };
    put("index", Value::fromInt(i + 1));
    put("index0", Value::fromInt(i));
    // Counts down to 1 on the last item: with n = 3, revindex runs 3, 2, 1 and revindex0 runs 2,
    // 1, 0.
    put("revindex", Value::fromInt(n - i));
    put("revindex0", Value::fromInt(n - i - 1));
    put("first", Value::fromBool(i == 0));
    put("last", Value::fromBool(i == n - 1));
    put("length", Value::fromInt(n));
    put("depth", Value::fromInt(depth + 1));
    put("depth0", Value::fromInt(depth));
    put("previtem", i > 0 ? items[idx - 1] : Value::undefined("there is no previous item"));
    put("nextitem", i + 1 < n ? items[idx + 1] : Value::undefined("there is no next item"));
    put("cycle", Value::fromCallable(std::make_shared<Callable>(Callable{
                     "cycle", [i](Renderer&, CallArgs& args) {
                       if (args.positional.empty()) {
                         fail("no items for cycling given");
                       }
                       // Wraps by remainder: with three arguments, the fifth iteration (i = 4)
                       // picks index 1. The empty check above also keeps the divisor from being
                       // zero.
                       return args.positional[static_cast<std::size_t>(i) % args.positional.size()];
                     }})));
    put("changed", Value::fromCallable(std::make_shared<Callable>(
                       Callable{"changed", [lastChanged](Renderer&, CallArgs& args) {
                                  // All arguments are compared together as one tuple, so a change
                                  // in any of them counts. The first call finds nothing stored and
                                  // returns true.
                                  const Value now = Value::fromTuple(args.positional);
                                  if (lastChanged->has_value() && equals(**lastChanged, now)) {
                                    return Value::fromBool(false);
                                  }
                                  *lastChanged = now;
                                  return Value::fromBool(true);
                                }})));
    Value loop;
    loop.kind = Value::Kind::Loop;
    loop.dict = std::move(attrs);
    // Null unless the loop is recursive; call checks this and reports a plain loop as not
    // callable.
    loop.callable = recurse;
    // Set after the target, so a loop variable named loop is hidden by this value.
    inner->vars["loop"] = std::move(loop);
    const Flow flow = exec(s.body, inner);
    if (flow == Flow::Break) {
      break;
    }
    completed |= flow == Flow::Normal;
  }
  // As in jinja2, the else block runs unless some iteration reached the end
  // of the body: iterations left by break or continue do not count.
  if (!completed) {
    exec(s.elseBody, scope);
  }
}

// Stores a value in a name, a namespace attribute or a tuple of nested targets.
void Renderer::assign(const Target& target, const Value& value, Scope& scope) {
  if (!target.attribute.empty()) {
    const Value ns = lookup(target.name, scope);
    if (ns.kind != Value::Kind::Namespace) {
      fail("cannot assign attribute on non-namespace object");
    }
    // Changes the shared namespace wherever it was defined. This lets a loop body or a macro leave
    // a result behind, where a plain name would stay in the inner scope.
    ns.dict->set(Value::fromString(target.attribute), value);
    return;
  }
  if (!target.isTuple) {
    scope.vars[target.name] = value;
    return;
  }
  // Both counts are checked before anything is stored at this level, so a mismatch here leaves its
  // names untouched.
  const ValueList items = iterate(value);
  if (items.size() > target.items.size()) {
    fail("too many values to unpack (expected " + std::to_string(target.items.size()) + ")");
  }
  if (items.size() < target.items.size()) {
    fail("not enough values to unpack (expected " + std::to_string(target.items.size()) + ", got " +
         std::to_string(items.size()) + ")");
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    assign(target.items[i], items[i], scope);
  }
}

// Wraps a macro or call block as a callable value. The closure keeps a reference to the statement,
// so the template tree has to outlive the value.
Value Renderer::makeMacro(const Stmt& s, const std::shared_ptr<Scope>& scope) {
  const std::string name = s.kind == Stmt::Kind::CallBlock ? "caller" : s.text;
  // Remembered for the destructor: the callable is often stored in the very scope it holds, which
  // forms a cycle.
  capturedScopes_.push_back(scope);
  Callable::Macro info{{}, s.usesKwargs, s.usesVarargs, s.usesCaller};
  for (const auto& p : s.params) {
    info.arguments.push_back(p.name);
  }
  return Value::fromCallable(std::make_shared<Callable>(Callable{
      name, [&s, scope](Renderer& r, CallArgs& args) { return r.invokeMacro(s, scope, args); },
      std::move(info)}));
}

// Binds arguments in the order positional, keyword, default, then renders the body to a string.
// The given flags record which parameters are taken, so duplicates can be rejected and gaps
// filled.
Value Renderer::invokeMacro(const Stmt& s, const std::shared_ptr<Scope>& defScope, CallArgs& args) {
  DepthGuard guard(*this);
  const std::string name = s.kind == Stmt::Kind::CallBlock ? "caller" : s.text;
  // The parent is the scope where the macro was defined, not the one it is called from, so the
  // caller's local variables are not visible in the body.
  auto scope = std::make_shared<Scope>(Scope{defScope, {}});
  std::vector<bool> given(s.params.size(), false);
  ValueList varargs;
  for (std::size_t i = 0; i < args.positional.size(); ++i) {
    if (i < s.params.size()) {
      scope->vars[s.params[i].name] = args.positional[i];
      given[i] = true;
    } else if (s.usesVarargs) {
      // Only the surplus is collected: with two parameters and three positional arguments, varargs
      // holds just the third.
      varargs.push_back(args.positional[i]);
    } else {
      fail("macro '" + name + "' takes not more than " + std::to_string(s.params.size()) +
           " argument(s)");
    }
  }
  auto kwargs = std::make_shared<Dict>();
  Value caller = Value::undefined("No caller defined");
  for (auto& [key, value] : args.keyword) {
    bool matched = false;
    for (std::size_t i = 0; i < s.params.size(); ++i) {
      if (s.params[i].name == key) {
        if (given[i]) {
          fail("macro '" + name + "' got multiple values for argument '" + key + "'");
        }
        scope->vars[key] = value;
        given[i] = true;
        matched = true;
      }
    }
    if (matched) {
      continue;
    }
    // Parameters are matched first, so one that is itself named caller takes the value before this
    // branch is reached.
    if (key == "caller" && s.usesCaller) {
      caller = value;
    } else if (s.usesKwargs) {
      kwargs->set(Value::fromString(key), value);
    } else {
      fail("macro '" + name + "' takes no keyword argument '" + key + "'");
    }
  }
  for (std::size_t i = 0; i < s.params.size(); ++i) {
    if (given[i]) {
      continue;
    }
    // Defaults run in the macro's own scope, from left to right, so they can use parameters
    // already bound: with `m(a, b=a)`, m(1) gives b the value 1. They are evaluated anew on each
    // call that needs them.
    scope->vars[s.params[i].name] =
        s.params[i].defaultValue
            ? eval(*s.params[i].defaultValue, scope)
            : Value::undefined("parameter '" + s.params[i].name + "' was not provided");
  }
  if (s.usesVarargs) {
    scope->vars["varargs"] = Value::fromTuple(std::move(varargs));
  }
  if (s.usesKwargs) {
    scope->vars["kwargs"] = Value::fromDict(kwargs);
  }
  if (s.usesCaller) {
    // Set even when no call block was given, so that a caller from an enclosing macro does not
    // show through.
    scope->vars["caller"] = caller;
  }
  return Value::fromString(capture(s.body, scope));
}

// The innermost definition wins. A miss gives an undefined value that carries the message, and
// whatever uses the value decides whether that is an error.
Value Renderer::lookup(const std::string& name, const Scope& scope) const {
  for (const Scope* s = &scope; s != nullptr; s = s->parent.get()) {
    auto it = s->vars.find(name);
    if (it != s->vars.end()) {
      return it->second;
    }
  }
  return Value::undefined("'" + name + "' is undefined");
}

// Flattens a call's arguments: positional, then the items after *, then keywords, then the entries
// after **. Duplicate keywords are not looked for here; invokeMacro and Params notice them while
// binding to parameters.
CallArgs Renderer::evalArgs(const Args& a, const std::shared_ptr<Scope>& scope, int line) {
  CallArgs args;
  args.line = line;
  for (const auto& p : a.positional) {
    args.positional.push_back(eval(*p, scope));
  }
  if (a.starArgs) {
    for (auto& v : iterate(eval(*a.starArgs, scope))) {
      args.positional.push_back(std::move(v));
    }
  }
  for (const auto& [key, expr] : a.keyword) {
    args.keyword.emplace_back(key, eval(*expr, scope));
  }
  if (a.starKwargs) {
    const Value kw = eval(*a.starKwargs, scope);
    if (kw.kind != Value::Kind::Dict) {
      fail("argument after ** must be a mapping, not " + typeName(kw));
    }
    for (const auto& [k, v] : kw.dict->entries) {
      if (!k.isString()) {
        fail("keywords must be strings");
      }
      args.keyword.emplace_back(k.str(), v);
    }
  }
  return args;
}

// Filters nest with the last one outermost: in `upper|trim`, trim is the outer node and upper its
// child. Recursing into the child first therefore applies them in written order. The captured text
// takes the place of the missing operand at the innermost node.
Value Renderer::applyFilterChain(const Expr& chain, Value operand,
                                 const std::shared_ptr<Scope>& scope) {
  if (chain.kind != Expr::Kind::Filter) {
    return operand;
  }
  if (chain.children[0]) {
    operand = applyFilterChain(*chain.children[0], std::move(operand), scope);
  }
  CallArgs args = evalArgs(chain.args, scope, chain.line);
  try {
    return filter(chain.name, operand, args);
  } catch (const ValueError& e) {
    // Reports the filter's own line, which in a long block can differ from the line of the
    // statement.
    throw TemplateRuntimeError(e.message, static_cast<std::size_t>(chain.line));
  }
}

Value Renderer::call(const Value& callee, CallArgs& args) {
  chargeArguments(args);
  if (callee.kind == Value::Kind::Callable ||
      (callee.kind == Value::Kind::Loop && callee.callable)) {
    return callee.callable->invoke(*this, args);
  }
  // An undefined callee is dealt with first, ahead of the general message about its type.
  requireDefined(callee);
  fail("'" + typeName(callee) + "' object is not callable");
}

Value Renderer::filter(const std::string& name, const Value& operand, CallArgs& args) {
  chargeArguments(args);
  // The operand is not among the arguments, so its text is charged separately.
  Budget::chargeText(operand.isString() ? operand.str().size() : 0);
  return applyFilter(*this, name, operand, args);
}

bool Renderer::test(const std::string& name, const Value& operand, CallArgs& args) {
  chargeArguments(args);
  Budget::chargeText(operand.isString() ? operand.str().size() : 0);
  return applyTest(*this, name, operand, args);
}

namespace {

// The groups of groupby name their two items: grouper and list.
const Value* groupField(const Value& obj, const std::string& name) {
  // The dict pointer tells a groupby group from an ordinary tuple.
  return obj.kind == Value::Kind::Tuple && obj.dict ? obj.dict->find(name) : nullptr;
}

}  // namespace

// Looks up obj.name. Python attributes go before dict entries here, so a key with the same name as
// a dict method is hidden behind the method; getItem tries the entry first.
Value Renderer::getAttr(const Value& obj, const std::string& name) {
  requireDefined(obj);
  // Tested before any lookup, so even a dict entry with such a name cannot be reached by
  // attribute.
  if (isDunder(name)) {
    return unsafeAttribute(obj, name);
  }
  switch (obj.kind) {
    case Value::Kind::Namespace:
    case Value::Kind::Loop: {
      const Value* v = obj.dict->find(name);
      return v != nullptr ? *v : noAttribute(obj, name);
    }
    case Value::Kind::Dict: {
      if (auto attr = pythonAttribute(obj, name)) {
        return *attr;
      }
      const Value* v = obj.dict->find(name);
      return v != nullptr ? *v : noAttribute(obj, name);
    }
    case Value::Kind::Callable:
      if (const auto& macro = obj.callable->macro) {
        if (name == "name") {
          return Value::fromString(obj.callable->name);
        }
        if (name == "arguments") {
          ValueList names;
          for (const auto& a : macro->arguments) {
            names.push_back(Value::fromString(a));
          }
          return Value::fromTuple(std::move(names));
        }
        if (name == "catch_kwargs" || name == "catch_varargs" || name == "caller") {
          return Value::fromBool(name == "caller"         ? macro->caller
                                 : name == "catch_kwargs" ? macro->catchKwargs
                                                          : macro->catchVarargs);
        }
      }
      return noAttribute(obj, name);
    case Value::Kind::Tuple:
      // The group's named fields come first; other names fall through to the attributes of a plain
      // tuple.
      if (const Value* v = groupField(obj, name)) {
        return *v;
      }
      [[fallthrough]];
    default:
      if (auto attr = pythonAttribute(obj, name)) {
        return *attr;
      }
      return noAttribute(obj, name);
  }
}

// Looks up obj[key]. Entries and indices are tried first; a string key that finds none falls back
// to attributes at the end.
Value Renderer::getItem(const Value& obj, const Value& key) {
  requireDefined(obj);
  switch (obj.kind) {
    case Value::Kind::List:
    case Value::Kind::Tuple:
    case Value::Kind::String:
      // An integer too large for asInt is outside the range of a sequence anyway, so it is
      // answered without conversion.
      if (key.isBig() && !obj.lazy) {
        return noElement(obj, key);
      }
      if (key.isIntegral() && !obj.lazy) {
        const bool isString = obj.isString();
        // Finding one character decodes the whole string, so each index into a long string costs
        // its full length.
        Budget::chargeText(isString ? obj.str().size() : 0);
        const std::u32string chars = isString ? unicode::scalars(obj.str()) : std::u32string();
        const auto size = static_cast<std::int64_t>(isString ? chars.size() : obj.items().size());
        std::int64_t i = key.asInt();
        if (i < 0) {
          // Negative indices count from the end: with size 5, -2 becomes 3, while -6 becomes -1
          // and is out of range.
          i += size;
        }
        if (i < 0 || i >= size) {
          return noElement(obj, key);
        }
        if (isString) {
          return Value::fromString(
              unicode::encode(std::u32string(1, chars[static_cast<std::size_t>(i)])));
        }
        return obj.items()[static_cast<std::size_t>(i)];
      }
      break;
    case Value::Kind::Dict:
      // Lists and dicts cannot be keys, so the lookup is skipped and they end up as a missing
      // element.
      if (key.kind != Value::Kind::List && key.kind != Value::Kind::Dict) {
        if (const Value* v = obj.dict->find(key)) {
          return *v;
        }
      }
      break;
    case Value::Kind::Namespace:
    case Value::Kind::Loop:
      if (key.isString()) {
        return getAttr(obj, key.str());
      }
      break;
    case Value::Kind::Bytes:
      if (key.isIntegral() && !key.isBig()) {
        const auto size = static_cast<std::int64_t>(obj.str().size());
        const std::int64_t i = key.asInt() < 0 ? key.asInt() + size : key.asInt();
        if (i >= 0 && i < size) {
          // The cast makes bytes from 0x80 up come out as 128 to 255, even where char is signed.
          return Value::fromInt(static_cast<unsigned char>(obj.str()[static_cast<std::size_t>(i)]));
        }
        return noElement(obj, key);
      }
      break;
    default:
      break;
  }
  // Reached after a failed dict lookup too, so d['__x__'] returns an existing entry, and only a
  // missing one counts as unsafe.
  if (key.isString()) {
    if (isDunder(key.str())) {
      return unsafeAttribute(obj, key.str());
    }
    if (const Value* v = groupField(obj, key.str())) {
      return *v;
    }
    if (auto attr = pythonAttribute(obj, key.str())) {
      return *attr;
    }
  }
  return noElement(obj, key);
}

// Works out the chosen indices first and then copies those items. Strings are sliced by code
// points, so a character of several bytes is never cut.
Value Renderer::slice(const Value& obj, const Value& startV, const Value& stopV,
                      const Value& stepV) {
  requireDefined(obj);
  auto bound = [](const Value& v, const char* what) -> std::optional<std::int64_t> {
    // An absent bound is kept apart from a number, because its default depends on the sign of the
    // step.
    if (v.isNone() || v.isUndefined()) {
      return std::nullopt;
    }
    if (!v.isIntegral()) {
      fail(std::string("slice ") + what + " must be integers or None");
    }
    return v.asInt();
  };
  const std::int64_t step = bound(stepV, "indices").value_or(1);
  if (step == 0) {
    fail("slice step cannot be zero");
  }
  const bool isString = obj.isString();
  if (!isString && (!obj.isSequence() || obj.lazy)) {
    // Slices are plain Python subscripts in jinja2, not sandboxed lookups.
    if (obj.kind == Value::Kind::Dict) {
      fail("unhashable type: 'slice'");
    }
    fail("'" + typeName(obj) + "' object is not subscriptable");
  }
  Budget::chargeText(isString ? obj.str().size() : 0);
  const std::u32string chars = isString ? unicode::scalars(obj.str()) : std::u32string();
  const auto n = static_cast<std::int64_t>(isString ? chars.size() : obj.items().size());
  // Brings a bound into range as Python does. With a negative step the limits move down by one, to
  // -1 and n - 1, so that index 0 can still be included.
  auto clamp = [&](std::optional<std::int64_t> v, std::int64_t def) {
    if (!v) {
      // The default skips the adjustment for negative numbers. For n = 5 and step -1, an absent
      // stop stays -1 and the walk covers 4 to 0, while a written -1 becomes 4 and picks nothing.
      return def;
    }
    std::int64_t x = *v;
    if (x < 0) {
      x += n;
      if (x < 0) {
        x = step < 0 ? -1 : 0;
      }
    } else if (x >= n) {
      x = step < 0 ? n - 1 : n;
    }
    return x;
  };
  const std::int64_t start = clamp(bound(startV, "indices"), step < 0 ? n - 1 : 0);
  const std::int64_t stop = clamp(bound(stopV, "indices"), step < 0 ? -1 : n);
  std::vector<std::size_t> picks;
  // After clamping, indices stay within 0 to n - 1: for n = 5, bounds 1 and 4 with step 2 pick 1
  // and 3.
  for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step) {
    picks.push_back(static_cast<std::size_t>(i));
  }
  Budget::charge(picks.size());
  if (isString) {
    std::u32string out;
    for (auto i : picks) {
      out.push_back(chars[i]);
    }
    return Value::fromString(unicode::encode(out));
  }
  ValueList out;
  for (auto i : picks) {
    out.push_back(obj.items()[i]);
  }
  return obj.kind == Value::Kind::Tuple ? Value::fromTuple(std::move(out))
                                        : Value::fromList(std::move(out));
}

// The entry point for every nested expression. It checks the stack before going deeper and adds
// this expression's line to errors from evalInner.
Value Renderer::eval(const Expr& e, const std::shared_ptr<Scope>& scope) {
  if (stack_.exhausted()) {
    throw TemplateRuntimeError(
        "maximum recursion depth exceeded: the thread's stack is nearly exhausted",
        static_cast<std::size_t>(e.line));
  }
  try {
    return evalInner(e, scope);
  } catch (const ValueError& err) {
    throw TemplateRuntimeError(err.message, static_cast<std::size_t>(e.line));
  }
}

Value Renderer::evalInner(const Expr& e, const std::shared_ptr<Scope>& scope) {
  switch (e.kind) {
    case Expr::Kind::Const:
      return e.constant;
    case Expr::Kind::Name:
      return lookup(e.name, *scope);
    case Expr::Kind::List:
    case Expr::Kind::Tuple: {
      ValueList items;
      items.reserve(e.children.size());
      for (const auto& c : e.children) {
        items.push_back(eval(*c, scope));
      }
      return e.kind == Expr::Kind::List ? Value::fromList(std::move(items))
                                        : Value::fromTuple(std::move(items));
    }
    case Expr::Kind::Dict: {
      auto d = std::make_shared<Dict>();
      for (std::size_t i = 0; i + 1 < e.children.size(); i += 2) {
        Value key = eval(*e.children[i], scope);
        // Rejected before the value is evaluated, so an error in the key is the one reported.
        if (key.kind == Value::Kind::List || key.kind == Value::Kind::Dict) {
          fail("unhashable type: '" + typeName(key) + "'");
        }
        d->set(key, eval(*e.children[i + 1], scope));
      }
      return Value::fromDict(std::move(d));
    }
    case Expr::Kind::GetAttr:
      return getAttr(eval(*e.children[0], scope), e.name);
    case Expr::Kind::GetItem: {
      const Value obj = eval(*e.children[0], scope);
      const Expr& key = *e.children[1];
      if (key.kind == Expr::Kind::Slice) {
        // An omitted part has no child node and counts as None.
        auto part = [&](std::size_t i) {
          return key.children[i] ? eval(*key.children[i], scope) : Value::none();
        };
        // Named variables fix the order of evaluation, which C++ leaves open for the arguments of
        // one call.
        const Value start = part(0);
        const Value stop = part(1);
        const Value step = part(2);
        return slice(obj, start, stop, step);
      }
      return getItem(obj, eval(key, scope));
    }
    case Expr::Kind::Slice:
      // GetItem handles slices itself without evaluating them, so one that arrives here stands
      // outside a subscript.
      fail("a slice is only valid inside a subscript");
    case Expr::Kind::Call: {
      const Value callee = eval(*e.children[0], scope);
      CallArgs args = evalArgs(e.args, scope, e.line);
      return call(callee, args);
    }
    case Expr::Kind::Filter: {
      const Value operand =
          e.children[0] ? eval(*e.children[0], scope) : Value::undefined("no operand");
      CallArgs args = evalArgs(e.args, scope, e.line);
      // A name the parse let through, in a conditional part, fails when it runs.
      if (!isFilterName(e.name)) {
        fail("No filter named '" + e.name + "' found.");
      }
      return filter(e.name, operand, args);
    }
    case Expr::Kind::Test: {
      const Value operand = eval(*e.children[0], scope);
      CallArgs args = evalArgs(e.args, scope, e.line);
      if (!isTestName(e.name)) {
        fail("No test named '" + e.name + "' found.");
      }
      return Value::fromBool(test(e.name, operand, args));
    }
    case Expr::Kind::Not:
      return Value::fromBool(!truthy(eval(*e.children[0], scope)));
    case Expr::Kind::Neg:
    case Expr::Kind::Pos: {
      const Value v = eval(*e.children[0], scope);
      if (v.isIntegral()) {
        if (e.kind == Expr::Kind::Pos) {
          // Plus turns a boolean into a number, so +true is 1; other integers are returned
          // unchanged.
          return v.kind == Value::Kind::Bool ? Value::fromInt(v.asInt()) : v;
        }
        // Subtracting from zero leaves integers of any size to binaryOp instead of negating them
        // here.
        return binaryOp("-", Value::fromInt(0), v);
      }
      if (v.kind == Value::Kind::Float) {
        // Negated directly, because 0 - 0.0 would lose the sign of negative zero.
        return Value::fromFloat(e.kind == Expr::Kind::Neg ? -v.number : v.number);
      }
      requireDefined(v);
      fail(std::string("bad operand type for unary ") + (e.kind == Expr::Kind::Neg ? "-" : "+") +
           ": '" + typeName(v) + "'");
    }
    case Expr::Kind::Binary: {
      const Value a = eval(*e.children[0], scope);
      const Value b = eval(*e.children[1], scope);
      return binaryOp(e.name, a, b);
    }
    case Expr::Kind::And: {
      Value a = eval(*e.children[0], scope);
      // The result is one of the operands and not a boolean, as in Python: `0 and x` gives 0. The
      // right side is evaluated only if needed.
      return truthy(a) ? eval(*e.children[1], scope) : a;
    }
    case Expr::Kind::Or: {
      Value a = eval(*e.children[0], scope);
      return truthy(a) ? a : eval(*e.children[1], scope);
    }
    case Expr::Kind::Compare: {
      Value left = eval(*e.children[0], scope);
      // A chain such as 1 < 3 < 2 tests 1 < 3, then 3 < 2, and is false. Each operand is evaluated
      // at most once, and those after the first failing test not at all.
      for (std::size_t i = 0; i < e.operators.size(); ++i) {
        Value right = eval(*e.children[i + 1], scope);
        const std::string& op = e.operators[i];
        bool ok = false;
        if (op == "==") {
          ok = equals(left, right);
        } else if (op == "!=") {
          ok = !equals(left, right);
        } else if (op == "in") {
          ok = containsValue(right, left);
        } else if (op == "notin") {
          ok = !containsValue(right, left);
        } else {
          int c = 0;
          try {
            c = compare(left, right);
          } catch (const ValueError& err) {
            if (err.message.starts_with("'<'")) {
              // compare words its error for '<' whatever the operator was. The first three
              // characters are that quoted sign, replaced here by the operator the template used.
              fail("'" + op + "'" + err.message.substr(3));
            }
            throw;
          }
          ok = op == "<" ? c < 0 : op == "<=" ? c <= 0 : op == ">" ? c > 0 : c >= 0;
        }
        if (!ok) {
          return Value::fromBool(false);
        }
        left = std::move(right);
      }
      return Value::fromBool(true);
    }
    case Expr::Kind::CondExpr:
      if (truthy(eval(*e.children[0], scope))) {
        return eval(*e.children[1], scope);
      }
      if (e.children[2]) {
        return eval(*e.children[2], scope);
      }
      // Without an else part the result is undefined, so printing it or giving it a default is
      // still up to the template.
      return Value::undefined("the inline if-expression on line " + std::to_string(e.line) +
                              " evaluated to false and no else section was defined.");
  }
  fail("unknown expression");
}

// Matches a builtin's arguments to its parameter names. With names width and fill, a call (3,
// fill='x') sets slot 0 from the position and slot 1 from the keyword. The slots point into args,
// so args has to outlive this object and its lists must not grow meanwhile.
Params::Params(CallArgs& args, std::string_view function, std::initializer_list<const char*> names)
    : bound_(names.size(), nullptr) {
  if (args.positional.size() > names.size()) {
    fail(std::string(function) + "() takes at most " + std::to_string(names.size()) +
         " argument(s) (" + std::to_string(args.positional.size()) + " given)");
  }
  for (std::size_t i = 0; i < args.positional.size(); ++i) {
    bound_[i] = &args.positional[i];
  }
  for (const auto& [key, value] : args.keyword) {
    std::size_t i = 0;
    for (const char* n : names) {
      if (key == n) {
        break;
      }
      ++i;
    }
    if (i == names.size()) {
      fail(std::string(function) + "() got an unexpected keyword argument '" + key + "'");
    }
    // A filled slot means the parameter was already given, either by position or by an earlier
    // keyword.
    if (bound_[i] != nullptr) {
      fail(std::string(function) + "() got multiple values for argument '" + key + "'");
    }
    bound_[i] = &value;
  }
}

// The fallback applies only when no argument was bound; a None passed explicitly is returned as it
// is.
Value Params::getOr(std::size_t i, Value fallback) const {
  const Value* v = get(i);
  return v != nullptr ? *v : std::move(fallback);
}

}  // namespace jinja::detail
