/*
 * Turns a token list into a tree of statements and expressions by recursive descent, and throws
 * TemplateSyntaxError at the first mistake. Statement parsing alternates between subparse, which
 * collects template text, print statements and tags, and one method for each kind of block, which
 * calls back into subparse for its body. Expression parsing steps down a ladder of methods from
 * the loosest operator to the tightest, and brackets lead back to the top. The methods share one
 * cursor into the tokens and a few stacks recording open tags, the end tags awaited and the macros
 * being parsed. Nesting depth and tree height are both capped, because parsing recurses and so
 * does later work on the tree.
 */
#include "jinja/Parser.h"

#include <algorithm>
#include <deque>
#include <initializer_list>

#include "jinja/BigInt.h"
#include "jinja/Lexer.h"
#include "jinja/StackLimit.h"
#include "jinja/TemplateError.h"

namespace jinja::detail {
namespace {

// Counts recursion steps guarded by Depth, not brackets in the source. One pair of parentheses
// costs three: parseExpression, parseUnary and parsePrimary each take one. A print statement can
// therefore hold a name inside 65 pairs, since 66 * 3 = 198, provided the stack check does not
// trip first.
constexpr int kMaxNesting = 200;
// Height of one expression tree.
constexpr int kMaxHeight = 1000;

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  // With no end tags to stop at, subparse returns only at Eof. A stray end tag such as endif fails
  // earlier, in parseStatement, where it is not a known tag.
  Body parseAll() {
    Body body = subparse({});
    if (cur().type != Token::Type::Eof) {
      fail("unexpected '" + describe(cur()) + "'");
    }
    return body;
  }

 private:
  using T = Token::Type;

  const Token& cur() const { return tokens_[pos_]; }
  // One token of lookahead. On the last token it yields that same token, so callers need no bounds
  // check.
  const Token& look() const { return tokens_[pos_ + 1 < tokens_.size() ? pos_ + 1 : pos_]; }
  // Returns the token under the cursor and then moves on, but never past the last one. The list
  // must not be empty and must end with Eof, because the loops in subparse stop on that type.
  const Token& next() {
    const Token& t = tokens_[pos_];
    if (pos_ + 1 < tokens_.size()) {
      ++pos_;
    }
    return t;
  }

  [[noreturn]] void fail(const std::string& message) const { fail(message, cur().line); }
  // Takes an explicit line for errors found after the cursor has moved on, such as a break outside
  // a loop, so that the message points at the tag itself.
  [[noreturn]] void fail(const std::string& message, int line) const {
    throw TemplateSyntaxError(message, static_cast<std::size_t>(line));
  }

  // Wording for error messages. Types without a phrase of their own, names and operators among
  // them, are shown by their source text.
  static std::string describe(const Token& t) {
    switch (t.type) {
      case T::Eof:
        return "end of template";
      case T::VariableEnd:
        return "end of print statement";
      case T::BlockEnd:
        return "end of statement block";
      case T::VariableBegin:
        return "begin of print statement";
      case T::BlockBegin:
        return "begin of statement block";
      case T::Data:
        return "template data";
      case T::String:
        return "string";
      case T::Integer:
        return "integer";
      case T::Float:
        return "float";
      default:
        return t.value;
    }
  }

  bool isOp(const char* op) const { return cur().type == T::Operator && cur().value == op; }
  // Keywords arrive as ordinary Name tokens, so "if", "in" or "endfor" is recognised by its text
  // at the places where the grammar allows it.
  bool isName(const char* name) const { return cur().type == T::Name && cur().value == name; }
  bool skipOp(const char* op) {
    if (isOp(op)) {
      next();
      return true;
    }
    return false;
  }
  bool skipName(const char* name) {
    if (isName(name)) {
      next();
      return true;
    }
    return false;
  }
  void expectOp(const char* op) {
    if (!skipOp(op)) {
      fail("expected token '" + std::string(op) + "', got '" + describe(cur()) + "'");
    }
  }
  const Token& expectType(T type, const char* what) {
    if (cur().type != type) {
      fail("expected token '" + std::string(what) + "', got '" + describe(cur()) + "'");
    }
    return next();
  }
  std::string expectName() { return expectType(T::Name, "name").value; }

  // Scope guard for one recursion step. It must be a named local, because the count drops again
  // when it is destroyed. Both the fixed limit and the real stack are checked, so a small stack
  // stops the parse before 200 steps. A method that can reach itself without passing through a
  // guarded one needs its own guard.
  struct Depth {
    explicit Depth(Parser& p) : parser(p) {
      if (++parser.depth_ > kMaxNesting || parser.stack_.exhausted()) {
        parser.fail("template nests too deeply");
      }
    }
    ~Depth() { --parser.depth_; }
    Parser& parser;
  };

  // Attaches a finished operand. Chains (a.b.c, 1 + 2 + 3, x | f | g) deepen the tree without
  // recursing here, so its height is bounded too: checking, rendering and freeing it recurse.
  void adopt(Expr& parent, ExprPtr child) {
    // Measured before the move, since child is null afterwards. If the limit is exceeded, the
    // child is still owned here and is freed as the exception unwinds.
    grow(parent, child.get());
    parent.children.push_back(std::move(child));
  }
  void grow(Expr& parent, const Expr* child) {
    // A null child marks an omitted part, such as a missing else or slice bound. It keeps its slot
    // in children but adds no height.
    if (child == nullptr) return;
    parent.height = std::max(parent.height, child->height + 1);
    if (parent.height > kMaxHeight) fail("template nests too deeply");
  }
  // Call arguments live in args rather than in children, so adopt does not see them. Without this
  // step, nesting through arguments would escape the height limit.
  void growArgs(Expr& e) {
    for (const auto& a : e.args.positional) grow(e, a.get());
    for (const auto& [name, a] : e.args.keyword) grow(e, a.get());
    grow(e, e.args.starArgs.get());
    grow(e, e.args.starKwargs.get());
  }

  ExprPtr make(Expr::Kind kind, int line) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->line = line;
    return e;
  }

  // ---- statements ----

  bool atEnd(std::initializer_list<const char*> endTokens) const {
    for (const char* n : endTokens) {
      if (isName(n)) {
        return true;
      }
    }
    return false;
  }

  // Collects statements until Eof or until a tag named in endTokens. In the second case the cursor
  // is left on the tag's name, just after BlockBegin, so the caller can tell which tag ended the
  // body. The closing BlockEnd is also left for others to consume.
  Body subparse(std::initializer_list<const char*> endTokens) {
    // Keeps endTokenStack_ in step with the bodies being parsed, on every way out. An empty list
    // is not pushed, so failUnknownTag can rely on the top level naming at least one tag.
    struct EndTokens {
      EndTokens(Parser& p, std::initializer_list<const char*> tokens)
          : parser(p), pushed(tokens.size() > 0) {
        if (pushed) {
          parser.endTokenStack_.emplace_back(tokens.begin(), tokens.end());
        }
      }
      ~EndTokens() {
        if (pushed) {
          parser.endTokenStack_.pop_back();
        }
      }
      Parser& parser;
      bool pushed;
    } guard(*this, endTokens);
    Body body;
    while (cur().type != T::Eof) {
      const Token& t = cur();
      if (t.type == T::Data) {
        auto s = std::make_unique<Stmt>();
        s->kind = Stmt::Kind::Data;
        s->line = t.line;
        s->text = t.value;
        body.push_back(std::move(s));
        next();
      } else if (t.type == T::VariableBegin) {
        next();
        auto s = std::make_unique<Stmt>();
        s->kind = Stmt::Kind::Print;
        s->line = t.line;
        s->expr = parseTuple(false, true, {}, false);
        expectType(T::VariableEnd, "end of print statement");
        body.push_back(std::move(s));
      } else if (t.type == T::BlockBegin) {
        next();
        // Must come before parseStatement, which does not know tags such as else or endif and
        // would reject them.
        if (endTokens.size() > 0 && atEnd(endTokens)) {
          return body;
        }
        if (StmtPtr s = parseStatement()) {
          body.push_back(std::move(s));
        }
        // Closes the tag for the whole statement. For a block this is the BlockEnd of its end tag,
        // because the opening tag's BlockEnd was consumed in parseStatements.
        expectType(T::BlockEnd, "end of statement block");
      } else {
        fail("unexpected '" + describe(t) + "'");
      }
    }
    return body;
  }

  // Parses a block's body from the end of its opening tag. With dropNeedle the end tag's name is
  // consumed too; without it the cursor stays there for callers such as parseIf that must look at
  // which tag it was.
  Body parseStatements(std::initializer_list<const char*> endTokens, bool dropNeedle) {
    // A colon before the end of the tag is optional, as in "if x:".
    skipOp(":");
    expectType(T::BlockEnd, "end of statement block");
    Body body = subparse(endTokens);
    if (cur().type == T::Eof) {
      // The guard in subparse has already popped this block's end tags, so they are put back on a
      // copy for the message.
      auto stack = endTokenStack_;
      stack.emplace_back(endTokens.begin(), endTokens.end());
      failUnknownTag(nullptr, stack, cur().line);
    }
    if (dropNeedle) {
      next();
    }
    return body;
  }

  // jinja2's message for an unknown or misplaced tag (null name: end of template).
  [[noreturn]] void failUnknownTag(const std::string* name,
                                   const std::vector<std::vector<std::string>>& stack,
                                   int line) const {
    std::string message = name == nullptr ? "Unexpected end of template."
                                          : "Encountered unknown tag '" + *name + "'.";
    if (!stack.empty()) {
      // True when the tag would close some open block, though not the innermost. With "for", then
      // "if", then "endfor", the name is found in the outer level, so the message reports a
      // nesting mistake while looking for 'elif' or 'else' or 'endif'.
      bool expected = false;
      for (const auto& level : stack) {
        for (const auto& t : level) {
          expected |= name != nullptr && t == *name;
        }
      }
      std::string looking;
      for (const auto& t : stack.back()) {
        looking += (looking.empty() ? "'" : " or '") + t + "'";
      }
      if (expected) {
        message +=
            " You probably made a nesting mistake. Jinja is expecting this tag, but currently "
            "looking for " +
            looking + ".";
      } else {
        message += " Jinja was looking for the following tags: " + looking + ".";
      }
    }
    if (!tagStack_.empty()) {
      message += " The innermost block that needs to be closed is '" + tagStack_.back() + "'.";
    }
    fail(message, line);
  }

  StmtPtr stmt(Stmt::Kind kind, int line) {
    auto s = std::make_unique<Stmt>();
    s->kind = kind;
    s->line = line;
    return s;
  }

  // Entered with the cursor on the tag name just after BlockBegin, and returns before the tag's
  // BlockEnd, which subparse then expects.
  StmtPtr parseStatement() {
    Depth depth(*this);
    const Token& t = cur();
    if (t.type != T::Name) {
      fail("tag name expected");
    }
    const std::string name = t.value;
    const int line = t.line;
    // Includes tags that parseKnownStatement refuses, such as include and extends, so that they
    // get their own message instead of the one for unknown tags.
    static const char* const kTags[] = {"if",     "for",        "set",        "macro",   "call",
                                        "filter", "with",       "print",      "break",   "continue",
                                        "block",  "generation", "autoescape", "include", "extends",
                                        "import", "from"};
    bool known = false;
    for (const char* k : kTags) {
      known |= name == k;
    }
    if (!known) {
      failUnknownTag(&name, endTokenStack_, line);
    }
    // Stays on the stack while the body is parsed, so an error inside can name the innermost open
    // block. An exception skips the pop, but it also ends the parse, and the Parser is discarded
    // with it.
    tagStack_.push_back(name);
    StmtPtr s = parseKnownStatement(name, line);
    tagStack_.pop_back();
    return s;
  }

  StmtPtr parseKnownStatement(const std::string& name, int line) {
    if (name == "if") {
      return parseIf();
    }
    if (name == "for") {
      return parseFor();
    }
    if (name == "set") {
      return parseSet();
    }
    if (name == "macro") {
      return parseMacro();
    }
    if (name == "call") {
      return parseCallBlock();
    }
    if (name == "filter") {
      next();
      auto s = stmt(Stmt::Kind::FilterBlock, line);
      // No operand precedes the first filter, so the innermost Filter node gets a null child.
      // "filter upper|trim" becomes trim over upper over null.
      s->filter = parseFilter(nullptr, true);
      s->body = parseStatements({"endfilter"}, true);
      return s;
    }
    if (name == "with") {
      return parseWith();
    }
    if (name == "print") {
      next();
      auto s = stmt(Stmt::Kind::Print, line);
      s->expr = parseTuple(false, true, {}, false);
      return s;
    }
    if (name == "break" || name == "continue") {
      next();
      if (loopDepth_ == 0) {
        fail("'" + name + "' outside of a loop", line);
      }
      return stmt(name == "break" ? Stmt::Kind::Break : Stmt::Kind::Continue, line);
    }
    if (name == "generation") {
      next();
      auto s = stmt(Stmt::Kind::Scope, line);
      s->body = parseStatements({"endgeneration"}, true);
      return s;
    }
    if (name == "autoescape") {
      // Chat templates render without HTML escaping; the block only scopes.
      next();
      auto s = stmt(Stmt::Kind::With, line);
      // Parsed to check its syntax and move the cursor past it; the resulting tree is dropped.
      parseExpression(true);
      s->body = parseStatements({"endautoescape"}, true);
      return s;
    }
    if (name == "block") {
      next();
      auto s = stmt(Stmt::Kind::With, line);
      expectName();
      skipName("scoped");
      skipName("required");
      s->body = parseStatements({"endblock"}, true);
      // The end tag may repeat the block's name. It has to be consumed here, or subparse would not
      // find the BlockEnd it expects next.
      if (cur().type == T::Name) {
        next();
      }
      return s;
    }
    fail("'" + name + "' is not available: templates cannot load other templates", line);
  }

  // Builds an elif as an If node that is the sole entry in the previous node's elseBody. "if a,
  // elif b, else" gives If(a) whose elseBody holds If(b), and the else body belongs to If(b). One
  // endif closes the whole chain.
  StmtPtr parseIf() {
    const int line = next().line;
    auto root = stmt(Stmt::Kind::If, line);
    Stmt* node = root.get();
    // Each elif nests one level deeper in the tree, and counts as nesting.
    std::deque<Depth> elifs;
    while (true) {
      // Condition and keyword are read in turn: parseStatements leaves the cursor on elif, else or
      // endif, and the next() below steps past it, so an elif's condition is current here.
      node->expr = parseTuple(false, false, {}, false);
      node->body = parseStatements({"elif", "else", "endif"}, false);
      const Token& t = next();
      if (t.value == "elif") {
        elifs.emplace_back(*this);
        auto child = stmt(Stmt::Kind::If, t.line);
        Stmt* raw = child.get();
        node->elseBody.push_back(std::move(child));
        node = raw;
        continue;
      }
      if (t.value == "else") {
        node->elseBody = parseStatements({"endif"}, true);
      }
      break;
    }
    return root;
  }

  StmtPtr parseFor() {
    const int line = next().line;
    auto s = stmt(Stmt::Kind::For, line);
    // "in" is passed as an end word so that a trailing comma, as in "for a, in rows", ends the
    // target instead of treating the keyword as another name.
    s->target = parseAssignTarget(true, false, {"in"});
    if (!skipName("in")) {
      fail("expected token 'in', got '" + describe(cur()) + "'");
    }
    // Inline conditionals are off here. Otherwise "for x in xs if x" would read the loop's own
    // filter as part of the iterable.
    s->expr = parseTuple(false, false, {"recursive"}, false);
    if (skipName("if")) {
      s->filter = parseExpression(true);
    }
    s->recursive = skipName("recursive");
    ++loopDepth_;
    s->body = parseStatements({"endfor", "else"}, false);
    // Lowered before the else body is parsed, so a break there belongs to an enclosing loop, or
    // fails if there is none.
    --loopDepth_;
    if (next().value != "endfor") {
      s->elseBody = parseStatements({"endfor"}, true);
    }
    return s;
  }

  // An "=" after the target selects the plain assignment. Without it this is a block form that
  // runs to endset, optionally with filters, as in "set x | trim".
  StmtPtr parseSet() {
    const int line = next().line;
    Target target = parseAssignTarget(true, true, {});
    if (skipOp("=")) {
      auto s = stmt(Stmt::Kind::Set, line);
      s->target = std::move(target);
      s->expr = parseTuple(false, true, {}, false);
      return s;
    }
    auto s = stmt(Stmt::Kind::SetBlock, line);
    s->target = std::move(target);
    if (isOp("|")) {
      s->filter = parseFilter(nullptr, false);
    }
    s->body = parseStatements({"endset"}, true);
    return s;
  }

  // Looking at the last parameter alone is enough to enforce the order of defaults: once one has a
  // default, each later one must too. "(a, b=1)" passes and "(b=1, a)" fails at a.
  void parseSignature(Stmt& s) {
    expectOp("(");
    while (!isOp(")")) {
      if (!s.params.empty()) {
        expectOp(",");
      }
      MacroParam p;
      p.name = expectName();
      if (skipOp("=")) {
        p.defaultValue = parseExpression(true);
      } else if (!s.params.empty() && s.params.back().defaultValue) {
        fail("non-default argument follows default argument");
      }
      s.params.push_back(std::move(p));
    }
    expectOp(")");
  }

  // One frame per macro or call block whose body is being parsed. parsePrimary sets the flags when
  // it meets these names as plain variables.
  struct MacroNames {
    bool varargs = false;
    bool kwargs = false;
    bool caller = false;
  };

  StmtPtr parseMacro() {
    const int line = next().line;
    auto s = stmt(Stmt::Kind::Macro, line);
    s->text = expectName();
    parseSignature(*s);
    parseCallableBody(*s, "endmacro");
    return s;
  }

  // The body of a macro or call block: loops outside do not reach into it, and it records
  // which of varargs, kwargs and caller it reads.
  void parseCallableBody(Stmt& s, const char* endTag) {
    // Pushed after the signature has been parsed, so a name read in a default value marks the
    // enclosing callables but not this one.
    macroNames_.emplace_back();
    const int savedLoops = loopDepth_;
    loopDepth_ = 0;
    s.body = parseStatements({endTag}, true);
    loopDepth_ = savedLoops;
    s.usesVarargs = macroNames_.back().varargs;
    s.usesKwargs = macroNames_.back().kwargs;
    s.usesCaller = macroNames_.back().caller;
    macroNames_.pop_back();
  }

  StmtPtr parseCallBlock() {
    const int line = next().line;
    auto s = stmt(Stmt::Kind::CallBlock, line);
    if (isOp("(")) {
      parseSignature(*s);
    }
    s->expr = parseExpression(true);
    // The outermost node must be the call. "f(x)|trim" parses as a Filter over a Call and is
    // rejected.
    if (s->expr->kind != Expr::Kind::Call) {
      fail("expected call", line);
    }
    parseCallableBody(*s, "endcall");
    return s;
  }

  StmtPtr parseWith() {
    const int line = next().line;
    auto s = stmt(Stmt::Kind::With, line);
    while (cur().type != T::BlockEnd) {
      if (!s->assignments.empty()) {
        expectOp(",");
      }
      Target target = parseAssignTarget(true, false, {});
      expectOp("=");
      // Parses a single expression rather than a tuple, so in "with a=1, b=2" the comma starts the
      // next assignment instead of extending the value.
      s->assignments.emplace_back(std::move(target), parseExpression(true));
    }
    s->body = parseStatements({"endwith"}, true);
    return s;
  }

  // Reads a name, a dotted namespace attribute when withNamespace is set, or a comma-separated
  // list whose items may be nested in parentheses. "a" yields a plain target, "a," a tuple of one,
  // and "(a, b), c" a tuple whose first item is itself a tuple.
  Target parseAssignTarget(bool withTuple, bool withNamespace,
                           std::initializer_list<const char*> extraEnd) {
    if (withNamespace && cur().type == T::Name && look().type == T::Operator &&
        look().value == ".") {
      Target t;
      t.name = next().value;
      next();
      t.attribute = expectName();
      return t;
    }
    Target t;
    bool tuple = false;
    while (true) {
      if (!t.items.empty()) {
        expectOp(",");
      }
      if (isTupleEnd(extraEnd) || (!withTuple && !t.items.empty())) {
        break;
      }
      Target item;
      if (skipOp("(")) {
        item = parseAssignTarget(true, false, {});
        expectOp(")");
      } else {
        const Token& n = cur();
        // These words are tokenized as names but are read as constants by parsePrimary, so a
        // variable called by one of them could not be read back.
        if (n.type != T::Name || n.value == "true" || n.value == "false" || n.value == "none" ||
            n.value == "True" || n.value == "False" || n.value == "None") {
          fail("can't assign to '" + describe(n) + "'");
        }
        item.name = next().value;
      }
      t.items.push_back(std::move(item));
      if (withTuple && isOp(",")) {
        tuple = true;
      } else {
        break;
      }
    }
    if (t.items.empty()) {
      fail("expected an assignment target, got '" + describe(cur()) + "'");
    }
    if (!tuple) {
      // Without a comma the single item is handed back unwrapped, so "(a)" means the same as "a".
      return std::move(t.items[0]);
    }
    t.isTuple = true;
    return t;
  }

  // ---- expressions ----

  bool isTupleEnd(std::initializer_list<const char*> extraEnd) const {
    if (cur().type == T::VariableEnd || cur().type == T::BlockEnd || isOp(")")) {
      return true;
    }
    return atEnd(extraEnd);
  }

  // Reads one expression or a comma-separated tuple. It is the comma that makes a tuple: "x"
  // returns x itself, while "x," returns a Tuple with one child. An empty list is accepted only
  // inside explicit parentheses, where "()" is the empty tuple.
  ExprPtr parseTuple(bool simplified, bool withCondexpr,
                     std::initializer_list<const char*> extraEnd, bool explicitParentheses) {
    int line = cur().line;
    std::vector<ExprPtr> items;
    bool isTuple = false;
    while (true) {
      if (!items.empty()) {
        expectOp(",");
      }
      // Checked after each comma, which is what permits a trailing one.
      if (isTupleEnd(extraEnd)) {
        break;
      }
      items.push_back(simplified ? parsePrimary() : parseExpression(withCondexpr));
      if (isOp(",")) {
        isTuple = true;
      } else {
        break;
      }
      line = cur().line;
    }
    if (!isTuple) {
      if (!items.empty()) {
        return std::move(items[0]);
      }
      if (!explicitParentheses) {
        fail("Expected an expression, got '" + describe(cur()) + "'");
      }
    }
    auto e = make(Expr::Kind::Tuple, line);
    e->children = std::move(items);
    for (const auto& c : e->children) grow(*e, c.get());
    return e;
  }

  ExprPtr parseExpression(bool withCondexpr) {
    Depth depth(*this);
    return withCondexpr ? parseCondexpr() : parseOr();
  }

  // Stores the test first: "a if b else c" gets the children b, a, c. Without an else the third
  // child is null. Chained else branches nest to the right, so "a if b else c if d else e" has the
  // second conditional as its third child.
  ExprPtr parseCondexpr() {
    const int line = cur().line;
    ExprPtr expr1 = parseOr();
    while (skipName("if")) {
      ExprPtr expr2 = parseOr();
      ExprPtr expr3;
      if (skipName("else")) {
        // The else branch calls this method directly, bypassing the guard in parseExpression, so
        // it needs its own.
        Depth depth(*this);
        expr3 = parseCondexpr();
      }
      auto e = make(Expr::Kind::CondExpr, line);
      adopt(*e, std::move(expr2));
      adopt(*e, std::move(expr1));
      adopt(*e, std::move(expr3));
      expr1 = std::move(e);
    }
    return expr1;
  }

  ExprPtr binary(Expr::Kind kind, const std::string& op, ExprPtr left, ExprPtr right, int line) {
    auto e = make(kind, line);
    e->name = op;
    adopt(*e, std::move(left));
    adopt(*e, std::move(right));
    return e;
  }

  ExprPtr parseOr() {
    const int line = cur().line;
    ExprPtr left = parseAnd();
    while (skipName("or")) {
      left = binary(Expr::Kind::Or, "or", std::move(left), parseAnd(), line);
    }
    return left;
  }

  ExprPtr parseAnd() {
    const int line = cur().line;
    ExprPtr left = parseNot();
    while (skipName("and")) {
      left = binary(Expr::Kind::And, "and", std::move(left), parseNot(), line);
    }
    return left;
  }

  // Binds looser than comparisons, so "not a == b" negates the whole comparison. A run of nots
  // recurses here, hence the guard.
  ExprPtr parseNot() {
    if (isName("not")) {
      const int line = next().line;
      Depth depth(*this);
      auto e = make(Expr::Kind::Not, line);
      adopt(*e, parseNot());
      return e;
    }
    return parseCompare();
  }

  // Collects a chain into one node with one more child than operators: "1 < x <= 3" has the
  // operators "<" and "<=" and the children 1, x, 3. If no operator follows, the prepared node is
  // dropped and the operand is returned as it is.
  ExprPtr parseCompare() {
    const int line = cur().line;
    ExprPtr expr = parseMath1();
    auto e = make(Expr::Kind::Compare, line);
    while (true) {
      if (cur().type == T::Operator &&
          (cur().value == "==" || cur().value == "!=" || cur().value == "<" ||
           cur().value == "<=" || cur().value == ">" || cur().value == ">=")) {
        e->operators.push_back(next().value);
      } else if (skipName("in")) {
        e->operators.push_back("in");
      } else if (isName("not") && look().type == T::Name && look().value == "in") {
        next();
        next();
        e->operators.push_back("notin");
      } else {
        break;
      }
      adopt(*e, parseMath1());
    }
    if (e->operators.empty()) {
      return expr;
    }
    grow(*e, expr.get());
    // The first operand was parsed before it was known whether a comparison follows, so it goes in
    // front of the operands gathered in the loop.
    e->children.insert(e->children.begin(), std::move(expr));
    return e;
  }

  ExprPtr parseMath1() {
    const int line = cur().line;
    ExprPtr left = parseConcat();
    while (isOp("+") || isOp("-")) {
      const std::string op = next().value;
      left = binary(Expr::Kind::Binary, op, std::move(left), parseConcat(), line);
    }
    return left;
  }

  // Sits between addition and multiplication: "a + b ~ c" groups as a + (b ~ c), and "a ~ b * c"
  // as a ~ (b * c).
  ExprPtr parseConcat() {
    const int line = cur().line;
    ExprPtr left = parseMath2();
    while (skipOp("~")) {
      left = binary(Expr::Kind::Binary, "~", std::move(left), parseMath2(), line);
    }
    return left;
  }

  ExprPtr parseMath2() {
    const int line = cur().line;
    ExprPtr left = parsePow();
    while (isOp("*") || isOp("/") || isOp("//") || isOp("%")) {
      const std::string op = next().value;
      left = binary(Expr::Kind::Binary, op, std::move(left), parsePow(), line);
    }
    return left;
  }

  // Groups from the left, so "2 ** 3 ** 2" is (2 ** 3) ** 2. Signs bind tighter, because each
  // operand comes from parseUnary: "-2 ** 2" is (-2) ** 2.
  ExprPtr parsePow() {
    const int line = cur().line;
    ExprPtr left = parseUnary(true);
    while (skipOp("**")) {
      left = binary(Expr::Kind::Binary, "**", std::move(left), parseUnary(true), line);
    }
    return left;
  }

  // The operand of a sign is parsed without filters, so they apply to the signed value: "-x|abs"
  // is the filter over Neg(x). Attribute access, subscripts and calls bind tighter than the sign,
  // so "-a.b" negates a.b.
  ExprPtr parseUnary(bool withFilter) {
    Depth depth(*this);
    const int line = cur().line;
    ExprPtr node;
    if (skipOp("-")) {
      node = make(Expr::Kind::Neg, line);
      adopt(*node, parseUnary(false));
    } else if (skipOp("+")) {
      node = make(Expr::Kind::Pos, line);
      adopt(*node, parseUnary(false));
    } else {
      node = parsePrimary();
    }
    node = parsePostfix(std::move(node));
    if (withFilter) {
      node = parseFilterExpr(std::move(node));
    }
    return node;
  }

  ExprPtr parsePrimary() {
    Depth depth(*this);
    const Token& t = cur();
    const int line = t.line;
    if (t.type == T::Name) {
      ExprPtr e = make(Expr::Kind::Const, line);
      if (t.value == "true" || t.value == "True") {
        e->constant = Value::fromBool(true);
      } else if (t.value == "false" || t.value == "False") {
        e->constant = Value::fromBool(false);
      } else if (t.value == "none" || t.value == "None") {
        e->constant = Value::none();
      } else {
        e->kind = Expr::Kind::Name;
        e->name = t.value;
        // Marks every open frame, not just the innermost, so a macro whose nested call block reads
        // caller is also recorded as using it.
        for (auto& frame : macroNames_) {
          frame.varargs |= t.value == "varargs";
          frame.kwargs |= t.value == "kwargs";
          frame.caller |= t.value == "caller";
        }
      }
      next();
      return e;
    }
    if (t.type == T::String) {
      std::string text;
      // Adjacent string literals join into one constant: 'a' 'b' gives "ab".
      while (cur().type == T::String) {
        text += next().value;
      }
      ExprPtr e = make(Expr::Kind::Const, line);
      e->constant = Value::fromString(std::move(text));
      return e;
    }
    if (t.type == T::Integer || t.type == T::Float) {
      ExprPtr e = make(Expr::Kind::Const, line);
      // When big is set it takes precedence over the integer field.
      e->constant = t.type == T::Float ? Value::fromFloat(t.number)
                    : t.big            ? Value::fromBig(*t.big)
                                       : Value::fromInt(t.integer);
      next();
      return e;
    }
    if (skipOp("(")) {
      // Parentheses leave no node of their own: "(x)" returns x, and only a comma or an empty pair
      // produces a Tuple.
      ExprPtr e = parseTuple(false, true, {}, true);
      expectOp(")");
      return e;
    }
    if (skipOp("[")) {
      ExprPtr e = make(Expr::Kind::List, line);
      while (!isOp("]")) {
        if (!e->children.empty()) {
          expectOp(",");
        }
        if (isOp("]")) {
          break;
        }
        adopt(*e, parseExpression(true));
      }
      expectOp("]");
      return e;
    }
    if (skipOp("{")) {
      // Children alternate between key and value, so entry i sits at 2 * i and 2 * i + 1.
      ExprPtr e = make(Expr::Kind::Dict, line);
      while (!isOp("}")) {
        if (!e->children.empty()) {
          expectOp(",");
        }
        if (isOp("}")) {
          break;
        }
        adopt(*e, parseExpression(true));
        expectOp(":");
        adopt(*e, parseExpression(true));
      }
      expectOp("}");
      return e;
    }
    fail("unexpected '" + describe(t) + "'");
  }

  ExprPtr parsePostfix(ExprPtr node) {
    while (true) {
      if (isOp(".") || isOp("[")) {
        node = parseSubscript(std::move(node));
      } else if (isOp("(")) {
        node = parseCall(std::move(node));
      } else {
        return node;
      }
    }
  }

  // Runs after parsePostfix, which stops at the first filter or test. A call is accepted again
  // here so that the result of a filter or test can be called.
  ExprPtr parseFilterExpr(ExprPtr node) {
    while (true) {
      if (isOp("|")) {
        node = parseFilter(std::move(node), false);
      } else if (isName("is")) {
        node = parseTest(std::move(node));
      } else if (isOp("(")) {
        node = parseCall(std::move(node));
      } else {
        return node;
      }
    }
  }

  // Handles one step of "a.b", "a.0" or "a[...]". A number after the dot gives the same GetItem
  // node as brackets, so "row.0" equals "row[0]", while a name gives GetAttr.
  ExprPtr parseSubscript(ExprPtr node) {
    const Token& t = next();
    const int line = t.line;
    if (t.value == ".") {
      const Token& attr = cur();
      if (attr.type == T::Name) {
        auto e = make(Expr::Kind::GetAttr, line);
        e->name = next().value;
        adopt(*e, std::move(node));
        return e;
      }
      if (attr.type != T::Integer) {
        fail("expected name or number");
      }
      auto key = make(Expr::Kind::Const, attr.line);
      key->constant = attr.big ? Value::fromBig(*attr.big) : Value::fromInt(attr.integer);
      next();
      auto e = make(Expr::Kind::GetItem, line);
      adopt(*e, std::move(node));
      adopt(*e, std::move(key));
      return e;
    }
    std::vector<ExprPtr> args;
    while (!isOp("]")) {
      if (!args.empty()) {
        expectOp(",");
      }
      args.push_back(parseSubscribed());
    }
    expectOp("]");
    auto e = make(Expr::Kind::GetItem, line);
    adopt(*e, std::move(node));
    // One subscript is used directly as the key. Several are packed into a Tuple, so "m[1:2, 0]"
    // has a key made of a Slice and the constant 0.
    if (args.size() == 1) {
      adopt(*e, std::move(args[0]));
    } else {
      auto tuple = make(Expr::Kind::Tuple, line);
      tuple->children = std::move(args);
      for (const auto& c : tuple->children) grow(*tuple, c.get());
      adopt(*e, std::move(tuple));
    }
    return e;
  }

  // Returns a plain expression unless a colon follows. A Slice always has three children for
  // start, stop and step, with null for an omitted part: "1:" gives 1, null, null and "::2" gives
  // null, null, 2.
  ExprPtr parseSubscribed() {
    const int line = cur().line;
    auto slice = make(Expr::Kind::Slice, line);
    if (skipOp(":")) {
      adopt(*slice, nullptr);
    } else {
      ExprPtr node = parseExpression(true);
      if (!skipOp(":")) {
        return node;
      }
      adopt(*slice, std::move(node));
    }
    if (isOp(":")) {
      adopt(*slice, nullptr);
    } else if (!isOp("]") && !isOp(",")) {
      adopt(*slice, parseExpression(true));
    } else {
      adopt(*slice, nullptr);
    }
    if (skipOp(":")) {
      if (!isOp("]") && !isOp(",")) {
        adopt(*slice, parseExpression(true));
      } else {
        adopt(*slice, nullptr);
      }
    } else {
      adopt(*slice, nullptr);
    }
    return slice;
  }

  // Enforces the argument order. Positional arguments come before keywords and both star forms,
  // and nothing may follow "**". A keyword may come after "*", so "f(a, *rest, k=1, **more)" is
  // accepted and "f(k=1, a)" is not. A trailing comma is allowed.
  Args parseCallArgs() {
    const int line = cur().line;
    expectOp("(");
    Args args;
    bool requireComma = false;
    auto ensure = [&](bool ok) {
      if (!ok) {
        fail("invalid syntax for function call expression", line);
      }
    };
    while (!isOp(")")) {
      if (requireComma) {
        expectOp(",");
        if (isOp(")")) {
          break;
        }
      }
      if (skipOp("*")) {
        ensure(!args.starArgs && !args.starKwargs);
        args.starArgs = parseExpression(true);
      } else if (skipOp("**")) {
        ensure(!args.starKwargs);
        // A keyword argument needs a name directly followed by "=". In "f(a == 1)" the next
        // operator is "==", so the argument is positional.
        args.starKwargs = parseExpression(true);
      } else if (cur().type == T::Name && look().type == T::Operator && look().value == "=") {
        ensure(!args.starKwargs);
        std::string key = next().value;
        next();
        args.keyword.emplace_back(std::move(key), parseExpression(true));
      } else {
        ensure(!args.starArgs && !args.starKwargs && args.keyword.empty());
        args.positional.push_back(parseExpression(true));
      }
      requireComma = true;
    }
    expectOp(")");
    return args;
  }

  ExprPtr parseCall(ExprPtr node) {
    auto e = make(Expr::Kind::Call, cur().line);
    e->args = parseCallArgs();
    growArgs(*e);
    // The callee becomes the node's only child. Wrapping it raises the height by one per call,
    // which bounds chains like f()()().
    adopt(*e, std::move(node));
    return e;
  }

  // Each filter wraps the previous result, so "x|f|g" is g over f over x. With startInline the
  // first name is read without a leading pipe, as the filter tag requires; later ones need it.
  ExprPtr parseFilter(ExprPtr node, bool startInline) {
    while (isOp("|") || startInline) {
      if (!startInline) {
        next();
      }
      const int line = cur().line;
      std::string name = expectName();
      while (skipOp(".")) {
        name += "." + expectName();
      }
      auto e = make(Expr::Kind::Filter, line);
      e->name = std::move(name);
      if (isOp("(")) {
        e->args = parseCallArgs();
        growArgs(*e);
      }
      adopt(*e, std::move(node));
      node = std::move(e);
      startInline = false;
    }
    return node;
  }

  ExprPtr parseTest(ExprPtr node) {
    const int line = next().line;
    const bool negated = skipName("not");
    std::string name = expectName();
    while (skipOp(".")) {
      name += "." + expectName();
    }
    auto e = make(Expr::Kind::Test, line);
    e->name = std::move(name);
    const Token& c = cur();
    if (isOp("(")) {
      e->args = parseCallArgs();
      // A test may take one argument without parentheses, as in "x is divisibleby 3". The words
      // else, or and and are left alone because they continue the surrounding expression, as in "x
      // is defined and y".
      growArgs(*e);
    } else if ((c.type == T::Name || c.type == T::String || c.type == T::Integer ||
                c.type == T::Float || isOp("(") || isOp("[") || isOp("{")) &&
               !isName("else") && !isName("or") && !isName("and")) {
      if (isName("is")) {
        fail("You cannot chain multiple tests with is");
      }
      // Takes just a primary with its attributes, subscripts and calls. In "x is eq y + 1" the
      // argument is y, and the addition applies to the result of the test.
      e->args.positional.push_back(parsePostfix(parsePrimary()));
      grow(*e, e->args.positional.back().get());
    }
    adopt(*e, std::move(node));
    if (negated) {
      // "x is not defined" becomes Not around the ordinary Test node, so the test itself needs no
      // negated form.
      auto n = make(Expr::Kind::Not, line);
      adopt(*n, std::move(e));
      return n;
    }
    return e;
  }

  // Must not change after construction: methods hold references to tokens across next() calls.
  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  // Loops open within the current macro or call block. Zero means break and continue are errors.
  int loopDepth_ = 0;
  std::vector<MacroNames> macroNames_;
  // End tags awaited by each open body, innermost last. Used for error messages alone; matching
  // works on the list passed to subparse.
  std::vector<std::vector<std::string>> endTokenStack_;
  std::vector<std::string> tagStack_;
  StackLimit stack_;
};

}  // namespace

// Tokenizes the whole source before parsing starts. Each call has its own Parser, so no state
// carries over between templates or after a failure.
Body parseTemplate(std::string_view source) {
  return Parser(tokenize(source)).parseAll();
}

}  // namespace jinja::detail
