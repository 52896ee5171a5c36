/*
 * Turns template source into a flat list of tokens in one forward pass. The source is first
 * normalised to "\n" line ends, then the main loop finds the next opening delimiter, emits the
 * text before it as data, and hands over to a routine for raw blocks, comments or tags. Each of
 * these returns the offset where scanning resumes, so the position is passed along instead of
 * being stored. The shared state is the source, a table of line starts that has to be complete
 * before a line number is asked for, and the token list. Errors are thrown as syntax errors with a
 * line number.
 */
#include "jinja/Lexer.h"

#include <cerrno>
#include <cstdlib>

#include "jinja/BigInt.h"
#include "jinja/PyCharacters.h"
#include "jinja/TemplateError.h"
#include "jinja/Value.h"
#include "unicode/Unicode.h"

namespace jinja::detail {
namespace {

// Byte length of the code point starting at s[i].
std::size_t cpLen(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xE2 shifted right by 4 is 14, so three bytes. A stray
  // continuation byte counts as 1, which keeps the callers' loops moving.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text also counts as 1, so i plus the result stays within
  // s.
  return i + n <= s.size() ? n : 1;
}

// Needs i < s.size(). Bytes that decode to nothing give the replacement character, which is not
// whitespace and so ends a skip or a strip.
char32_t cpAt(std::string_view s, std::size_t i) {
  const std::size_t n = cpLen(s, i);
  const auto decoded = unicode::scalars(s.substr(i, n));
  return decoded.empty() ? 0xFFFD : decoded[0];
}

// Offset after skipping Python whitespace from `i`.
std::size_t skipSpace(std::string_view s, std::size_t i) {
  // An offset at the end comes back unchanged, so callers can pass the result straight to
  // compare(), which throws only beyond the end.
  while (i < s.size() && isPySpace(cpAt(s, i))) {
    i += cpLen(s, i);
  }
  return i;
}

// Length of `s` without its trailing Python whitespace.
std::size_t rstripLength(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    // Walks back over continuation bytes (10xxxxxx) to the start of the last code point, because
    // whitespace may be longer than one byte.
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    if (!isPySpace(cpAt(s, start))) {
      break;
    }
    end = start;
  }
  return end;
}

// Empty text gives false, as Python's isspace() does.
bool allSpace(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  std::size_t i = 0;
  while (i < s.size()) {
    if (!isPySpace(cpAt(s, i))) {
      return false;
    }
    i += cpLen(s, i);
  }
  return true;
}

// Every byte from 0x80 up is accepted, so a name with non-ASCII letters stays together without
// being decoded.
bool isNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool isNameChar(char c) {
  return isNameStart(c) || (c >= '0' && c <= '9');
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Good for one run() only, since that moves the token list out. Offsets everywhere refer to src_,
// which stays unchanged after construction.
class Lexer {
 public:
  explicit Lexer(std::string source) : src_(std::move(source)) { lineStarts_.push_back(0); }

  std::vector<Token> run() {
    // The line table is filled before scanning starts, because lineOf() searches it for the first
    // token already.
    for (std::size_t i = 0; i < src_.size(); ++i) {
      if (src_[i] == '\n') {
        lineStarts_.push_back(i + 1);
      }
    }
    std::size_t pos = 0;
    while (pos < src_.size()) {
      const std::size_t tag = findTag(pos);
      if (tag == std::string::npos) {
        emitData(pos, src_.substr(pos));
        break;
      }
      // findTag() only reports an offset that has a second byte, so this read is in range.
      const char kind = src_[tag + 1];
      const std::size_t afterDelim = tag + 2;
      // A sign directly after the opening delimiter is a whitespace marker and not an operator:
      // {{-1}} prints 1, while {{ -1 }} keeps the minus.
      const char sign =
          afterDelim < src_.size() && (src_[afterDelim] == '-' || src_[afterDelim] == '+')
              ? src_[afterDelim]
              : '\0';
      std::string text = src_.substr(pos, tag - pos);
      std::size_t rawEnd = 0;
      // Raw blocks are recognised before ordinary tags because their content must not be
      // tokenised. They leave no block tokens, only data.
      const bool raw = kind == '%' && matchRawBegin(afterDelim + (sign ? 1 : 0), rawEnd);
      // Indentation is removed before blocks and comments but kept before {{, where it belongs to
      // the printed line.
      text = stripBefore(text, pos, sign, kind != '{');
      emitData(pos, text);
      std::size_t p = afterDelim + (sign ? 1 : 0);
      if (raw) {
        pos = lexRaw(rawEnd);
      } else if (kind == '#') {
        pos = lexComment(p, tag);
      } else {
        pos = lexTag(p, kind == '{', tag);
      }
    }
    // The list ends with an Eof token carrying the last line number, even for an empty template.
    Token eof;
    eof.type = Token::Type::Eof;
    eof.line = lineOf(src_.size());
    tokens_.push_back(eof);
    return std::move(tokens_);
  }

 private:
  int lineOf(std::size_t offset) const {
    std::size_t lo = 0;
    std::size_t hi = lineStarts_.size();
    while (hi - lo > 1) {
      const std::size_t mid = (lo + hi) / 2;
      if (lineStarts_[mid] <= offset) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    return static_cast<int>(lo + 1);
  }

  [[noreturn]] void error(const std::string& message, std::size_t offset) const {
    throw TemplateSyntaxError(message, static_cast<std::size_t>(lineOf(offset)));
  }

  std::size_t findTag(std::size_t from) const {
    for (std::size_t i = from; i + 1 < src_.size(); ++i) {
      if (src_[i] == '{' && (src_[i + 1] == '{' || src_[i + 1] == '%' || src_[i + 1] == '#')) {
        return i;
      }
    }
    return std::string::npos;
  }

  // The text before a tag after '-' stripping or lstrip_blocks.
  std::string stripBefore(const std::string& text, std::size_t pos, char sign,
                          bool lstripApplies) const {
    // A minus removes all trailing whitespace, newlines included.
    if (sign == '-') {
      return text.substr(0, rstripLength(text));
    }
    if (sign != '+' && lstripApplies) {
      const auto nl = text.rfind('\n');
      // lpos is where the last line of the text begins. If only whitespace follows, it is the
      // tag's indentation and is cut: "a", a newline and two spaces become "a" and the newline.
      const std::size_t lpos = nl == std::string::npos ? 0 : nl + 1;
      // Text without a newline starts a line only at the top of the source or right after a
      // newline. Spaces between two tags on one line therefore stay.
      const bool lineStarting = pos == 0 || src_[pos - 1] == '\n';
      if ((lpos > 0 || lineStarting) && allSpace(std::string_view(text).substr(lpos))) {
        return text.substr(0, lpos);
      }
    }
    return text;
  }

  void emitData(std::size_t pos, const std::string& text) {
    // Text that was stripped to nothing leaves no token.
    if (text.empty()) {
      return;
    }
    Token t;
    t.type = Token::Type::Data;
    t.value = text;
    t.line = lineOf(pos);
    tokens_.push_back(std::move(t));
  }

  bool matchWord(std::size_t& p, std::string_view word) const {
    if (src_.compare(p, word.size(), word) != 0) {
      return false;
    }
    const std::size_t after = p + word.size();
    if (after < src_.size() && isNameChar(src_[after])) {
      return false;
    }
    p = after;
    return true;
  }

  // "{% raw %}" or "{% raw -%}" starting after the opening marker; rawEnd is
  // the offset where the raw body starts.
  bool matchRawBegin(std::size_t p, std::size_t& rawEnd) const {
    p = skipSpace(src_, p);
    if (src_.compare(p, 3, "raw") != 0) {
      return false;
    }
    p = skipSpace(src_, p + 3);
    // The minus form drops whitespace at the start of the body, whereas a plain end marker keeps
    // even the newline right after it.
    if (src_.compare(p, 3, "-%}") == 0) {
      rawEnd = skipSpace(src_, p + 3);
      return true;
    }
    if (src_.compare(p, 2, "%}") == 0) {
      rawEnd = p + 2;
      return true;
    }
    return false;
  }

  // Looks for the first well-formed endraw tag. Other tags on the way, and an endraw without a
  // proper end marker, are part of the body.
  std::size_t lexRaw(std::size_t bodyStart) {
    for (std::size_t i = bodyStart; i + 1 < src_.size(); ++i) {
      if (src_[i] != '{' || src_[i + 1] != '%') {
        continue;
      }
      std::size_t p = i + 2;
      char sign = '\0';
      if (p < src_.size() && (src_[p] == '-' || src_[p] == '+')) {
        sign = src_[p++];
      }
      p = skipSpace(src_, p);
      if (src_.compare(p, 6, "endraw") != 0) {
        continue;
      }
      p = skipSpace(src_, p + 6);
      std::size_t end = 0;
      // The end marker decides what follows the block: plus keeps the text as it is, minus drops
      // all whitespace, and the plain form drops one newline.
      if (src_.compare(p, 3, "+%}") == 0) {
        end = p + 3;
      } else if (src_.compare(p, 3, "-%}") == 0) {
        end = skipSpace(src_, p + 3);
      } else if (src_.compare(p, 2, "%}") == 0) {
        end = p + 2;
        if (end < src_.size() && src_[end] == '\n') {
          ++end;
        }
      } else {
        continue;
      }
      // The sign in the endraw tag and the indentation before it act on the body just as they act
      // on text before any other block.
      const std::string body =
          stripBefore(src_.substr(bodyStart, i - bodyStart), bodyStart, sign, true);
      emitData(bodyStart, body);
      return end;
    }
    error("Missing end of raw directive", bodyStart);
  }

  std::size_t lexComment(std::size_t p, std::size_t start) {
    for (std::size_t i = p; i + 1 < src_.size(); ++i) {
      // The signed endings are tested at the sign itself, one byte ahead of the "#}" they contain;
      // otherwise the sign would be lost. Comments produce no token.
      if (src_[i] == '-' && src_.compare(i, 3, "-#}") == 0) {
        return skipSpace(src_, i + 3);
      }
      if (src_[i] == '+' && src_.compare(i, 3, "+#}") == 0) {
        return i + 3;
      }
      if (src_[i] == '#' && src_[i + 1] == '}') {
        std::size_t end = i + 2;
        if (end < src_.size() && src_[end] == '\n') {
          ++end;
        }
        return end;
      }
    }
    error("Missing end of comment tag", start);
  }

  std::size_t lexTag(std::size_t p, bool variable, std::size_t start) {
    Token begin;
    begin.type = variable ? Token::Type::VariableBegin : Token::Type::BlockBegin;
    begin.line = lineOf(start);
    tokens_.push_back(begin);
    // Brackets still open inside this tag. The end marker only counts when there are none, so in
    // {{ {"a": {"b": 1}} }} the first "}}" closes two dicts and the second closes the tag.
    std::vector<char> balance;
    const char close = variable ? '}' : '%';
    while (true) {
      p = skipSpace(src_, p);
      if (p >= src_.size()) {
        error(variable ? "unexpected end of template, expected 'end of print statement'."
                       : "unexpected end of template, expected 'end of statement block'.",
              src_.size());
      }
      if (balance.empty()) {
        std::size_t end = 0;
        // Must be tried before lexToken(), which would read the minus of "-%}" as an operator.
        if (matchEnd(p, close, variable, end)) {
          Token t;
          t.type = variable ? Token::Type::VariableEnd : Token::Type::BlockEnd;
          t.line = lineOf(p);
          tokens_.push_back(t);
          return end;
        }
      }
      p = lexToken(p, balance);
    }
  }

  // Needs p inside the source. A plus is an end marker for blocks only; in a variable tag it is
  // left to be read as an operator.
  bool matchEnd(std::size_t p, char close, bool variable, std::size_t& end) const {
    auto at = [&](std::size_t i, char a, char b) {
      return i + 1 < src_.size() && src_[i] == a && src_[i + 1] == b;
    };
    if (src_[p] == '-' && at(p + 1, close, '}')) {
      end = skipSpace(src_, p + 3);
      return true;
    }
    if (!variable && src_[p] == '+' && at(p + 1, close, '}')) {
      end = p + 3;
      return true;
    }
    if (at(p, close, '}')) {
      end = p + 2;
      // One newline after a block is swallowed, so a line holding only a tag prints nothing. After
      // a variable the newline stays.
      if (!variable && end < src_.size() && src_[end] == '\n') {
        ++end;
      }
      return true;
    }
    return false;
  }

  std::size_t lexToken(std::size_t p, std::vector<char>& balance) {
    Token t;
    t.line = lineOf(p);
    const char c = src_[p];
    if (isDigit(c)) {
      return lexNumber(p, std::move(t));
    }
    if (isNameStart(c)) {
      std::size_t e = p;
      while (e < src_.size() && isNameChar(src_[e])) {
        ++e;
      }
      t.type = Token::Type::Name;
      t.value = src_.substr(p, e - p);
      tokens_.push_back(std::move(t));
      return e;
    }
    if (c == '\'' || c == '"') {
      return lexString(p, std::move(t));
    }
    // Tried in order, so the two-character operators must precede the single characters they start
    // with. With "/" first, "//" would come out as two divisions.
    static const char* const kOperators[] = {"//", "**", "==", "!=", ">=", "<=", "+", "-", "/",
                                             "*",  "%",  "~",  "[",  "]",  "(",  ")", "{", "}",
                                             ">",  "<",  "=",  ".",  ":",  "|",  ",", ";"};
    for (const char* op : kOperators) {
      const std::string_view o(op);
      if (src_.compare(p, o.size(), o) == 0) {
        if (o == "(" || o == "[" || o == "{") {
          balance.push_back(o[0]);
        } else if (o == ")" || o == "]" || o == "}") {
          const char open = o == ")" ? '(' : o == "]" ? '[' : '{';
          if (balance.empty()) {
            error("unexpected '" + std::string(o) + "'", p);
          }
          // Brackets have to close in reverse order of opening, and the message names the closer
          // that the innermost open one needs.
          if (balance.back() != open) {
            error("unexpected '" + std::string(o) + "', expected '" +
                      std::string(1, balance.back() == '('   ? ')'
                                     : balance.back() == '[' ? ']'
                                                             : '}') +
                      "'",
                  p);
          }
          balance.pop_back();
        }
        t.type = Token::Type::Operator;
        t.value = std::string(o);
        tokens_.push_back(std::move(t));
        return p + o.size();
      }
    }
    error("unexpected char '" + src_.substr(p, cpLen(src_, p)) + "' at " + std::to_string(p), p);
  }

  // Tries a float first and falls back to an integer, so the end of the number is known only after
  // looking past the first run of digits.
  std::size_t lexNumber(std::size_t p, Token t) {
    auto digitsRun = [&](std::size_t i) {
      // (\d+_)*\d+
      std::size_t e = i;
      // An underscore is taken only between two digits: 1_000 is one run, while 1__0 stops after
      // the 1.
      while (e < src_.size() && isDigit(src_[e])) {
        ++e;
        if (e + 1 < src_.size() && src_[e] == '_' && isDigit(src_[e + 1])) {
          ++e;
        }
      }
      return e;
    };
    // After a dot the digits are a subscript: in a.0.1 they must come out as 0 and 1, not as the
    // float 0.1.
    const bool afterDot = p > 0 && src_[p - 1] == '.';
    std::size_t e = digitsRun(p);
    if (!afterDot) {
      std::size_t f = e;
      bool isFloat = false;
      // The dot needs a digit behind it, otherwise it stays an operator, as in 1.foo.
      if (f + 1 < src_.size() && src_[f] == '.' && isDigit(src_[f + 1])) {
        f = digitsRun(f + 1);
        isFloat = true;
      }
      if (f < src_.size() && (src_[f] == 'e' || src_[f] == 'E')) {
        std::size_t g = f + 1;
        if (g < src_.size() && (src_[g] == '+' || src_[g] == '-')) {
          ++g;
        }
        // Without a digit the exponent is not taken, so 1e is the integer 1 followed by the name
        // e.
        if (g < src_.size() && isDigit(src_[g])) {
          f = digitsRun(g);
          isFloat = true;
        }
      }
      if (isFloat) {
        std::string text;
        // strtod() would stop at an underscore, so these are dropped first. The token keeps this
        // cleaned text, whereas an integer token keeps its source spelling.
        for (std::size_t i = p; i < f; ++i) {
          if (src_[i] != '_') {
            text.push_back(src_[i]);
          }
        }
        t.type = Token::Type::Float;
        t.number = std::strtod(text.c_str(), nullptr);
        t.value = text;
        tokens_.push_back(std::move(t));
        return f;
      }
    }
    int base = 10;
    std::size_t start = p;
    if (src_[p] == '0' && p + 1 < src_.size()) {
      const char x = src_[p + 1];
      if (x == 'x' || x == 'X') {
        base = 16;
      } else if (x == 'o' || x == 'O') {
        base = 8;
      } else if (x == 'b' || x == 'B') {
        base = 2;
      }
    }
    if (base != 10) {
      start = p + 2;
      e = start;
      // Hex digits are collected whatever the base is, so 0b19 reaches the parser as one literal
      // instead of splitting into 0b1 and 9.
      while (e < src_.size() &&
             (std::isxdigit(static_cast<unsigned char>(src_[e])) || src_[e] == '_')) {
        ++e;
      }
    }
    std::string text;
    for (std::size_t i = start; i < e; ++i) {
      if (src_[i] != '_') {
        text.push_back(src_[i]);
      }
    }
    std::optional<BigInt> value;
    try {
      value = BigInt::parse(text, base);
    } catch (const ValueError&) {
      error("integer literal is too large", p);
    }
    if (!value) {
      error("invalid integer literal", p);
    }
    t.type = Token::Type::Integer;
    // A value that fits goes into integer. A larger one is only in big, with integer left at 0, so
    // readers have to look at big first.
    if (auto small = value->toInt64()) {
      t.integer = *small;
    } else {
      t.big = std::make_shared<const BigInt>(*value);
    }
    t.value = src_.substr(p, e - p);
    tokens_.push_back(std::move(t));
    return e;
  }

  std::size_t lexString(std::size_t p, Token t) {
    const char quote = src_[p];
    std::size_t i = p + 1;
    std::string out;
    while (true) {
      // An unterminated string is reported at its opening quote, since the end of the source says
      // little about where the mistake is.
      if (i >= src_.size()) {
        error("unexpected char '" + std::string(1, quote) + "' at " + std::to_string(p), p);
      }
      const char c = src_[i];
      if (c == quote) {
        ++i;
        break;
      }
      if (c != '\\') {
        out.push_back(c);
        ++i;
        continue;
      }
      // unescape() reads the byte after the backslash, so there has to be one.
      if (i + 1 >= src_.size()) {
        error("unexpected char '" + std::string(1, quote) + "' at " + std::to_string(p), p);
      }
      i = unescape(i, out);
    }
    t.type = Token::Type::String;
    t.value = std::move(out);
    tokens_.push_back(std::move(t));
    return i;
  }

  // One backslash escape at src_[i] with Python's unicode-escape rules.
  std::size_t unescape(std::size_t i, std::string& out) {
    const char e = src_[i + 1];
    // Needs exactly count hex digits and reports false if one is missing or the source ends. The
    // digits 41 give 4 * 16 + 1 = 65.
    auto hex = [&](std::size_t from, int count, std::size_t& value) {
      value = 0;
      for (int k = 0; k < count; ++k) {
        const std::size_t at = from + static_cast<std::size_t>(k);
        if (at >= src_.size() || !std::isxdigit(static_cast<unsigned char>(src_[at]))) {
          return false;
        }
        const char h = src_[at];
        value = value * 16 +
                static_cast<std::size_t>(isDigit(h) ? h - '0' : (std::tolower(h) - 'a' + 10));
      }
      return true;
    };
    switch (e) {
      case '\n':
        // A backslash before a newline joins the two lines and adds nothing.
        return i + 2;
      case '\\':
      case '\'':
      case '"':
        out.push_back(e);
        return i + 2;
      case 'a':
        out.push_back('\a');
        return i + 2;
      case 'b':
        out.push_back('\b');
        return i + 2;
      case 'f':
        out.push_back('\f');
        return i + 2;
      case 'n':
        out.push_back('\n');
        return i + 2;
      case 'r':
        out.push_back('\r');
        return i + 2;
      case 't':
        out.push_back('\t');
        return i + 2;
      case 'v':
        out.push_back('\v');
        return i + 2;
      case 'x':
      case 'u':
      case 'U': {
        const int count = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        std::size_t value = 0;
        if (!hex(i + 2, count, value)) {
          error(e == 'x'   ? "truncated \\xXX escape"
                : e == 'u' ? "truncated \\uXXXX escape"
                           : "truncated \\UXXXXXXXX escape",
                i);
        }
        // Eight digits can exceed the Unicode range, so the value is checked before it is narrowed
        // to a code point.
        if (value > 0x10FFFF) {
          error("illegal Unicode character", i);
        }
        unicode::appendScalar(out, static_cast<char32_t>(value));
        return i + 2 + static_cast<std::size_t>(count);
      }
      case 'N': {
        // The name sits between braces; close == i + 3 means the braces are empty.
        const std::size_t close = src_.find('}', i + 2);
        if (i + 2 >= src_.size() || src_[i + 2] != '{' || close == std::string::npos ||
            close == i + 3) {
          error("malformed \\N character escape", i);
        }
        const auto c = pyCharacterNamed(std::string_view(src_).substr(i + 3, close - i - 3));
        if (!c) {
          error("unknown Unicode character name", i);
        }
        unicode::appendScalar(out, *c);
        return close + 1;
      }
      default:
        if (e >= '0' && e <= '7') {
          std::size_t value = 0;
          std::size_t k = i + 1;
          // Takes up to three octal digits and leaves further ones as text: \101 gives 65, the
          // letter A.
          for (int n = 0; n < 3 && k < src_.size() && src_[k] >= '0' && src_[k] <= '7'; ++n, ++k) {
            value = value * 8 + static_cast<std::size_t>(src_[k] - '0');
          }
          unicode::appendScalar(out, static_cast<char32_t>(value));
          return k;
        }
        // An unknown escape keeps its backslash. Only that byte is consumed, so lexString() adds
        // the next character itself and \d stays \d.
        out.push_back('\\');
        return i + 1;
    }
  }

  std::string src_;
  // Offset of the first byte of each line in rising order, starting with 0, which the binary
  // search relies on.
  std::vector<std::size_t> lineStarts_;
  std::vector<Token> tokens_;
};

// Newlines as "\n" and without one trailing newline, as jinja2 reads source.
std::string normalizeSource(std::string_view source) {
  std::string out;
  out.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] == '\r') {
      // CRLF and a lone CR both become one "\n", so the rest of the lexer has a single line end to
      // look for and line numbers are unaffected.
      out.push_back('\n');
      if (i + 1 < source.size() && source[i + 1] == '\n') {
        ++i;
      }
    } else {
      out.push_back(source[i]);
    }
  }
  if (!out.empty() && out.back() == '\n') {
    out.pop_back();
  }
  return out;
}

}  // namespace

// The only entry point. It uses a fresh lexer per call, so nothing carries over between templates.
std::vector<Token> tokenize(std::string_view source) {
  return Lexer(normalizeSource(source)).run();
}

}  // namespace jinja::detail
