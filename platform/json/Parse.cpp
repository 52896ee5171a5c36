/*
 * Turns JSON or JSON5 text into an nlohmann value with a hand-written recursive descent parser,
 * and reads files for it. The public functions build one Parser per text and call run(), which
 * checks the size, skips a byte order mark and parses a single value with nothing but space after
 * it. The parsing methods share the cursor pos_: each starts on the first character of its
 * construct and leaves the cursor just behind it. Errors leave through fail(), which turns a byte
 * offset into line and column. JSON5 extensions are tested at the places where the two grammars
 * differ.
 */
#include "json/Parse.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <unordered_map>

#include "runtime/FileDescriptor.h"
#include "unicode/Unicode.h"

namespace json {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
// Plain range tests do not depend on the locale and accept any char value, including the '\0' that
// peek() gives at the end of the text.
bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The caller must have checked isHexDigit first; whatever is neither a digit nor a to f is treated
// as an upper-case letter.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// JSON5 white space beyond ASCII: NBSP, BOM, line and paragraph separators, and the Zs category.
bool isUnicodeSpace(char32_t c) {
  return c == 0xA0 || c == 0xFEFF || c == 0x2028 || c == 0x2029 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
}

// J selects the result type: nlohmann::json keeps members sorted by key, ordered_json in order of
// appearance. An instance serves for one run, since pos_ is not reset, and the text must outlive
// it because only a view is held.
template <class J>
class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options)
      : text_(text),
        json5_(options.allowJSON5),
        keepOverflowing_(options.keepOverflowingNumbers),
        limits_(options.limits) {}

  J run() {
    // The size is tested before anything is scanned, so an oversized text costs no parsing work.
    if (text_.size() > limits_.maxBytes) {
      fail("document too large (" + std::to_string(text_.size()) + " bytes, limit " +
               std::to_string(limits_.maxBytes) + ")",
           0);
    }
    // The mark is skipped in strict mode too. Offsets in errors still count its three bytes.
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    skipSpace();
    if (atEnd()) fail("unexpected end of input, expected a value");
    J value = parseValue(0);
    skipSpace();
    if (!atEnd()) fail("unexpected character after the document");
    return value;
  }

 private:
  [[noreturn]] void fail(const std::string& reason) { fail(reason, pos_); }
  [[noreturn]] void fail(const std::string& reason, std::size_t offset) {
    std::size_t line = 1, lineStart = 0;
    for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
      const char c = text_[i];
      if (c == '\n' || (c == '\r' && (i + 1 >= text_.size() || text_[i + 1] != '\n'))) {
        ++line;
        lineStart = i + 1;
      }
    }
    throw ParseError(reason, line, offset - lineStart + 1, offset);
  }

  bool atEnd() const { return pos_ >= text_.size(); }
  // A real NUL byte in the text gives the same result as the end, so callers ask atEnd() to choose
  // between the "unexpected end" message and the others.
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }

  // The scalar at pos_ (0 length for invalid UTF-8).
  std::size_t scalarAt(std::size_t pos, char32_t& c) const {
    return unicode::decodeWellFormed(text_, pos, c);
  }

  void skipSpace() {
    while (!atEnd()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
        continue;
      }
      // Strict JSON knows just the four characters above; comments and the other spaces are left
      // for the caller to reject.
      if (!json5_) return;
      if (c == '\v' || c == '\f') {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
        // The comment stops in front of its line terminator, which the next round of the outer
        // loop consumes as ordinary space.
        pos_ += 2;
        while (!atEnd() && !atLineTerminator()) ++pos_;
      } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*') {
        const std::size_t start = pos_;
        const auto end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) fail("unterminated comment", start);
        pos_ = end + 2;
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        char32_t scalar;
        const auto length = scalarAt(pos_, scalar);
        // Invalid UTF-8 or a scalar that is not a space ends the skipping without an error here;
        // the caller then fails at this position if it cannot use the character.
        if (length == 0 || !isUnicodeSpace(scalar)) return;
        pos_ += length;
      } else {
        return;
      }
    }
  }

  // Must not be called at the end of the text, since it indexes pos_ directly. The two byte
  // sequences are U+2028 and U+2029 in UTF-8.
  bool atLineTerminator() const {
    const char c = text_[pos_];
    if (c == '\n' || c == '\r') return true;
    return text_.substr(pos_, 3) == "\xE2\x80\xA8" || text_.substr(pos_, 3) == "\xE2\x80\xA9";
  }

  // The depth passed in is the number of containers already open. Scalars ignore it, while an
  // object or array counts itself by adding one, so the outermost container is level 1.
  J parseValue(std::size_t depth) {
    const char c = peek();
    switch (c) {
      case '{':
        return parseObject(depth + 1);
      case '[':
        return parseArray(depth + 1);
      case '"':
        return J(parseString());
      case '\'':
        if (json5_) return J(parseString());
        break;
      case 't':
        expectWord("true");
        return J(true);
      case 'f':
        expectWord("false");
        return J(false);
      case 'n':
        expectWord("null");
        return J(nullptr);
      default:
        if (c == '-' || isDigit(c) || (json5_ && (c == '+' || c == '.' || c == 'I' || c == 'N'))) {
          return parseNumber();
        }
    }
    if (atEnd()) fail("unexpected end of input, expected a value");
    fail("unexpected character, expected a value");
  }

  void expectWord(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) fail("invalid literal");
    pos_ += word.size();
    // In JSON5 a longer word such as "nullable" fails here as a bad literal. In strict mode the
    // leftover letters are rejected by whoever reads the next character.
    if (json5_ && !atEnd() && isIdentifierPartAt(pos_)) fail("invalid literal");
  }

  // Bounds the recursion through parseValue, and with it the stack used. With maxDepth 2, [[1]]
  // parses and [[[1]]] fails at its third bracket.
  void enter(std::size_t depth) {
    if (depth > limits_.maxDepth) {
      fail("too deeply nested (more than " + std::to_string(limits_.maxDepth) + " levels)");
    }
  }

  J parseArray(std::size_t depth) {
    enter(depth);
    ++pos_;
    J array = J::array();
    auto& elements = array.template get_ref<typename J::array_t&>();
    skipSpace();
    if (peek() == ']') {
      ++pos_;
      return array;
    }
    while (true) {
      elements.push_back(parseValue(depth));
      skipSpace();
      if (peek() == ',') {
        ++pos_;
        skipSpace();
        // A trailing comma is accepted in JSON5 only. In strict mode the loop goes on to
        // parseValue, which rejects the ']'. An array holding just a comma fails in both modes,
        // because a value must come first.
        if (json5_ && peek() == ']') {
          ++pos_;
          return array;
        }
        if (atEnd()) fail("unexpected end of input in an array");
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return array;
      }
      if (atEnd()) fail("unexpected end of input in an array");
      fail("expected ',' or ']' in an array");
    }
  }

  J parseObject(std::size_t depth) {
    enter(depth);
    ++pos_;
    Members members;
    skipSpace();
    if (peek() == '}') {
      ++pos_;
      return members.finish();
    }
    while (true) {
      std::string key = parseKey();
      skipSpace();
      if (peek() != ':') {
        if (atEnd()) fail("unexpected end of input in an object");
        fail("expected ':' after an object key");
      }
      ++pos_;
      skipSpace();
      // The value is parsed at the depth of this object; a nested container adds its own level in
      // parseValue.
      members.add(std::move(key), parseValue(depth));
      skipSpace();
      if (peek() == ',') {
        ++pos_;
        skipSpace();
        if (json5_ && peek() == '}') {
          ++pos_;
          return members.finish();
        }
        if (atEnd()) fail("unexpected end of input in an object");
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return members.finish();
      }
      if (atEnd()) fail("unexpected end of input in an object");
      fail("expected ',' or '}' in an object");
    }
  }

  // Object members with the last value of a repeated key kept, in first-seen position.
  class Members {
   public:
    void add(std::string key, J value) {
      if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
        using Base = std::vector<std::pair<const std::string, J>>;
        // Going through the underlying vector avoids the linear key search that ordered_map does
        // on each insertion. index_ takes over the duplicate check, so it must record the position
        // of every member added. For {"a":1,"b":2,"a":3} the second "a" finds position 0 and
        // overwrites it, giving {"a":3,"b":2}.
        auto& members = static_cast<Base&>(object_.template get_ref<typename J::object_t&>());
        auto [it, inserted] = index_.emplace(key, members.size());
        if (!inserted) {
          members[it->second].second = std::move(value);
          return;
        }
        members.emplace_back(std::move(key), std::move(value));
      } else {
        // The sorted map finds duplicates itself, so index_ stays empty for this type.
        object_.template get_ref<typename J::object_t&>().insert_or_assign(std::move(key),
                                                                           std::move(value));
      }
    }
    J finish() { return std::move(object_); }

   private:
    J object_ = J::object();
    std::unordered_map<std::string, std::size_t> index_;
  };

  std::string parseKey() {
    const char c = peek();
    if (c == '"' || (json5_ && c == '\'')) return parseString();
    if (json5_ && !atEnd() && isIdentifierStartAt(pos_)) return parseIdentifier();
    if (atEnd()) fail("unexpected end of input, expected an object key");
    fail(json5_ ? "expected a string or identifier as object key"
                : "expected a string as object key");
  }

  // ECMAScript identifier names, with every non-ASCII scalar that is not white space accepted.
  bool isIdentifierStartAt(std::size_t pos) const {
    const char c = text_[pos];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_' || c == '\\') {
      return true;
    }
    if (static_cast<unsigned char>(c) < 0x80) return false;
    char32_t scalar;
    return scalarAt(pos, scalar) != 0 && !isUnicodeSpace(scalar);
  }
  bool isIdentifierPartAt(std::size_t pos) const {
    return isDigit(text_[pos]) || isIdentifierStartAt(pos);
  }

  std::string parseIdentifier() {
    std::string out;
    while (!atEnd() && isIdentifierPartAt(pos_)) {
      const char c = text_[pos_];
      if (c == '\\') {
        const std::size_t start = pos_;
        if (pos_ + 1 >= text_.size() || text_[pos_ + 1] != 'u') {
          fail("invalid escape in an identifier", start);
        }
        pos_ += 2;
        unicode::appendScalar(out, parseUnicodeEscape(start));
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        char32_t scalar;
        // The length cannot be 0 here: isIdentifierPartAt has already refused invalid UTF-8, so
        // the loop always advances.
        const auto length = scalarAt(pos_, scalar);
        out.append(text_.substr(pos_, length));
        pos_ += length;
      } else {
        out.push_back(c);
        ++pos_;
      }
    }
    return out;
  }

  // After "\u": four hex digits, and for a high surrogate the "\uDC00" that must follow.
  char32_t parseUnicodeEscape(std::size_t escapeStart) {
    auto hex4 = [&]() -> char32_t {
      if (pos_ + 4 > text_.size()) fail("truncated \\u escape", escapeStart);
      char32_t value = 0;
      for (int i = 0; i < 4; ++i) {
        const char h = text_[pos_ + i];
        if (!isHexDigit(h)) fail("invalid \\u escape", escapeStart);
        value = value * 16 + hexValue(h);
      }
      pos_ += 4;
      return value;
    };
    const char32_t first = hex4();
    if (first >= 0xDC00 && first <= 0xDFFF) fail("lone low surrogate in \\u escape", escapeStart);
    if (first < 0xD800 || first > 0xDBFF) return first;
    if (text_.substr(pos_, 2) != "\\u") fail("lone high surrogate in \\u escape", escapeStart);
    const std::size_t secondStart = pos_;
    pos_ += 2;
    const char32_t second = hex4();
    if (second < 0xDC00 || second > 0xDFFF) fail("lone high surrogate in \\u escape", secondStart);
    return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
  }

  // Starts on the opening quote and ends at the same kind of quote, so the other kind is ordinary
  // text inside. The result has its escapes resolved, and raw non-ASCII text is copied only after
  // it has decoded as well-formed UTF-8.
  std::string parseString() {
    const char quote = text_[pos_];
    const std::size_t start = pos_;
    ++pos_;
    std::string out;
    while (true) {
      if (atEnd()) fail("unterminated string", start);
      const char c = text_[pos_];
      if (c == quote) {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        parseEscape(out);
        continue;
      }
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20) {
        // Strict JSON refuses every raw character below 0x20; JSON5 refuses only the raw line
        // breaks and lets a tab, for example, through.
        if (!json5_ || c == '\n' || c == '\r') fail("unescaped control character in a string");
      }
      if (byte < 0x80) {
        out.push_back(c);
        ++pos_;
        continue;
      }
      char32_t scalar;
      const auto length = scalarAt(pos_, scalar);
      if (length == 0) fail("invalid UTF-8 in a string");
      out.append(text_.substr(pos_, length));
      pos_ += length;
    }
  }

  // Works in two stages: the first switch holds the escapes common to both grammars, and what is
  // left is an error in strict mode before the JSON5 escapes are tried.
  void parseEscape(std::string& out) {
    const std::size_t start = pos_;
    ++pos_;
    if (atEnd()) fail("unterminated string");
    const char c = text_[pos_];
    ++pos_;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out.push_back(c);
        return;
      case 'b':
        out.push_back('\b');
        return;
      case 'f':
        out.push_back('\f');
        return;
      case 'n':
        out.push_back('\n');
        return;
      case 'r':
        out.push_back('\r');
        return;
      case 't':
        out.push_back('\t');
        return;
      case 'u':
        unicode::appendScalar(out, parseUnicodeEscape(start));
        return;
      default:
        break;
    }
    if (!json5_) fail("invalid escape in a string", start);
    switch (c) {
      case '\'':
        out.push_back('\'');
        return;
      case 'v':
        out.push_back('\v');
        return;
      case '0':
        // \0 followed by a digit would look like an octal escape, which is refused. At the end of
        // the text peek() gives no digit, and parseString then reports the unterminated string.
        if (isDigit(peek())) fail("invalid escape in a string", start);
        out.push_back('\0');
        return;
      case 'x': {
        if (pos_ + 2 > text_.size() || !isHexDigit(text_[pos_]) || !isHexDigit(text_[pos_ + 1])) {
          fail("invalid \\x escape", start);
        }
        // The two digits name a code point, not a raw byte: \xE9 is 14 * 16 + 9 = 233, that is
        // U+00E9.
        unicode::appendScalar(
            out, static_cast<char32_t>(hexValue(text_[pos_]) * 16 + hexValue(text_[pos_ + 1])));
        pos_ += 2;
        return;
      }
      case '\n':
        return;  // line continuation
      case '\r':
        // A backslash before CRLF continues the line over both characters; otherwise the LF would
        // be met as a raw line break and fail.
        if (peek() == '\n') ++pos_;
        return;
      default:
        break;
    }
    // Zero was handled above, so this refuses \1 to \9.
    if (isDigit(c)) fail("invalid escape in a string", start);
    // Any other character stands for itself; U+2028 and U+2029 continue the line.
    pos_ = start + 1;
    char32_t scalar;
    // The byte read earlier may be just the first of a multi-byte scalar, so the cursor was set
    // back to decode and copy the scalar whole.
    const auto length = scalarAt(pos_, scalar);
    if (length == 0) fail("invalid UTF-8 in a string");
    if (scalar != 0x2028 && scalar != 0x2029) out.append(text_.substr(pos_, length));
    pos_ += length;
  }

  // Checks the grammar itself while copying a normalized text into digits, then converts that
  // text. Integers that fit 64 bits stay exact; a fraction, an exponent or a larger magnitude
  // makes the value a double.
  J parseNumber() {
    const std::size_t start = pos_;
    bool negative = false;
    // A leading '+' is dropped rather than copied, because std::from_chars does not accept one.
    if (peek() == '-' || (json5_ && peek() == '+')) {
      negative = peek() == '-';
      ++pos_;
    }
    if (json5_ && (peek() == 'I' || peek() == 'N')) {
      const bool infinity = peek() == 'I';
      expectWord(infinity ? "Infinity" : "NaN");
      if (!infinity) return J(std::numeric_limits<double>::quiet_NaN());
      const double inf = std::numeric_limits<double>::infinity();
      return J(negative ? -inf : inf);
    }
    if (json5_ && peek() == '0' && pos_ + 1 < text_.size() &&
        (text_[pos_ + 1] == 'x' || text_[pos_ + 1] == 'X')) {
      pos_ += 2;
      return parseHex(start, negative);
    }
    std::string digits;  // normalized decimal text for the conversion
    if (negative) digits.push_back('-');
    const std::size_t intStart = pos_;
    while (isDigit(peek())) digits.push_back(text_[pos_++]);
    const std::size_t intDigits = pos_ - intStart;
    // A single zero passes, as in 0, -0 or 0.5; 01 fails, in JSON5 as well.
    if (intDigits > 1 && text_[intStart] == '0') fail("leading zeros are not allowed", start);
    bool integral = true;
    if (peek() == '.') {
      integral = false;
      ++pos_;
      std::string fraction;
      while (isDigit(peek())) fraction.push_back(text_[pos_++]);
      // JSON5 allows "5." and ".5"; strict JSON needs digits on both sides.
      if (fraction.empty() && (!json5_ || intDigits == 0)) fail("invalid number", start);
      if (intDigits == 0 && !json5_) fail("invalid number", start);
      // The normalized text gets the zero that JSON5 lets the author omit, so .5 is converted as
      // "0.5"; 5. is converted as "5" but still gives a double.
      if (intDigits == 0) digits.push_back('0');
      if (!fraction.empty()) digits += "." + fraction;
    } else if (intDigits == 0) {
      fail("invalid number", start);
    }
    if (peek() == 'e' || peek() == 'E') {
      integral = false;
      digits.push_back('e');
      ++pos_;
      if (peek() == '+' || peek() == '-') digits.push_back(text_[pos_++]);
      if (!isDigit(peek())) fail("invalid number", start);
      while (isDigit(peek())) digits.push_back(text_[pos_++]);
    }
    // Catches input such as 5px in JSON5 as a bad number. In strict mode the number ends there and
    // the caller rejects the letter.
    if (json5_ && !atEnd() && isIdentifierStartAt(pos_)) fail("invalid number", start);
    if (integral) {
      std::uint64_t magnitude = 0;
      const char* first = digits.data() + (negative ? 1 : 0);
      const auto [end, ec] = std::from_chars(first, digits.data() + digits.size(), magnitude);
      if (ec == std::errc()) {
        if (!negative) return J(magnitude);
        // The negative range reaches one further than the positive, down to -2^63. Subtracting in
        // unsigned arithmetic avoids signed overflow there: for 5, 0 - 5 wraps to 2^64 - 5, which
        // converts to -5. Magnitudes that fit neither integer type fall through to the double
        // conversion.
        if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          return J(static_cast<std::int64_t>(0 - magnitude));
        }
      }
    }
    return J(toDouble(digits, start));
  }

  // std::from_chars reports the same error for too large and too small values and leaves value
  // untouched, so the rest works out which it was. Overflow fails, or gives a signed infinity with
  // keepOverflowing_; underflow gives a zero with the sign kept.
  double toDouble(const std::string& digits, std::size_t start) {
    double value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc()) return value;
    if (ec != std::errc::result_out_of_range) fail("invalid number", start);
    // Out of range: tell overflow from underflow by the decimal magnitude.
    const auto ePos = digits.find('e');
    long exponent = 0;
    if (ePos != std::string::npos) {
      const char* first = digits.data() + ePos + 1;
      if (*first == '+') ++first;
      // The digits were checked by parseNumber, so a failure here means an exponent too long for a
      // long; it is then saturated in the direction of its sign.
      if (std::from_chars(first, digits.data() + digits.size(), exponent).ec != std::errc()) {
        exponent =
            *first == '-' ? std::numeric_limits<long>::min() : std::numeric_limits<long>::max();
      }
      // Halved bounds leave room for adding the mantissa's leading position without overflow.
      exponent = std::clamp(exponent, std::numeric_limits<long>::min() / 2,
                            std::numeric_limits<long>::max() / 2);
    }
    const std::string mantissa = digits.substr(0, ePos);
    const auto firstNonZero = mantissa.find_first_of("123456789");
    const auto dot = mantissa.find('.');
    const long intLength = static_cast<long>(dot == std::string::npos ? mantissa.size() : dot) -
                           (mantissa[0] == '-' ? 1 : 0);
    // Writes the mantissa as 0.d... times ten to the power lead, d being its first nonzero digit:
    // 123 gives 3, 0.5 gives 0 and 0.001 gives -2. Leading zeros were refused earlier, so a
    // nonzero digit before the dot is the first digit.
    const long lead =
        firstNonZero == std::string::npos
            ? 0
            : (dot == std::string::npos || static_cast<long>(firstNonZero) < static_cast<long>(dot)
                   ? intLength
                   : -(static_cast<long>(firstNonZero) - static_cast<long>(dot) - 1));
    // As the value is already known to be out of range, the sign of the total decides: 1e400 gives
    // 400 + 1 and overflows, 1e-400 gives -400 + 1 and becomes zero.
    if (firstNonZero != std::string::npos && exponent + lead > 0) {
      if (!keepOverflowing_) fail("number out of range", start);
      const double infinity = std::numeric_limits<double>::infinity();
      return digits[0] == '-' ? -infinity : infinity;
    }
    return digits[0] == '-' ? -0.0 : 0.0;
  }

  // Keeps an exact 64-bit value and a double approximation side by side, since it is not known
  // beforehand whether the digits will fit.
  J parseHex(std::size_t start, bool negative) {
    if (!isHexDigit(peek())) fail("invalid hexadecimal number", start);
    std::uint64_t magnitude = 0;
    double approximate = 0;
    bool overflow = false;
    while (isHexDigit(peek())) {
      const int digit = hexValue(text_[pos_++]);
      // Tested before the shift, which would push the top four bits out. Sixteen F digits still
      // fit; a seventeenth digit sets the flag, and the approximation is returned instead.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() >> 4)) overflow = true;
      magnitude = (magnitude << 4) | static_cast<std::uint64_t>(digit);
      approximate = approximate * 16 + digit;
    }
    if (!atEnd() && isIdentifierStartAt(pos_)) fail("invalid hexadecimal number", start);
    if (!std::isfinite(approximate)) fail("number out of range", start);
    if (!overflow) {
      if (!negative) return J(magnitude);
      if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        return J(static_cast<std::int64_t>(0 - magnitude));
      }
    }
    return J(negative ? -approximate : approximate);
  }

  std::string_view text_;
  bool json5_;
  bool keepOverflowing_;
  ParseLimits limits_;
  std::size_t pos_ = 0;
};

}  // namespace

// The base class is initialized before reason_, so the message is put together while reason still
// holds its text.
ParseError::ParseError(std::string reason, std::size_t line, std::size_t column, std::size_t offset)
    : std::runtime_error(reason + " at line " + std::to_string(line) + ", column " +
                         std::to_string(column)),
      reason_(std::move(reason)),
      line_(line),
      column_(column),
      offset_(offset) {}

// The result owns its strings, so the text may go away once this returns.
nlohmann::json parse(std::string_view text, const ParseOptions& options) {
  return Parser<nlohmann::json>(text, options).run();
}

nlohmann::ordered_json parseOrdered(std::string_view text, const ParseOptions& options) {
  return Parser<nlohmann::ordered_json>(text, options).run();
}

nlohmann::json parseJson5(std::string_view text, const ParseLimits& limits) {
  return parse(text, {.allowJSON5 = true, .limits = limits});
}

nlohmann::ordered_json parseJson5Ordered(std::string_view text, const ParseLimits& limits) {
  return parseOrdered(text, {.allowJSON5 = true, .limits = limits});
}

// Throws std::system_error when the file cannot be read and ParseError when it is too large. An
// empty file gives an empty string, which the parser then rejects.
std::string readFile(const std::filesystem::path& path, std::size_t maxBytes) {
  const runtime::FileDescriptor fd = runtime::openRegularFile(path);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
  const auto size = static_cast<std::size_t>(status.st_size);
  // Checked before the buffer is allocated, so the limit also bounds the memory used here.
  if (size > maxBytes) {
    throw ParseError("file too large (" + std::to_string(size) + " bytes, limit " +
                         std::to_string(maxBytes) + ")",
                     1, 1, 0);
  }
  std::string data(size, '\0');
  std::size_t done = 0;
  // A read may deliver less than asked for or be interrupted by a signal, so it is repeated until
  // the size seen by fstat is reached. Bytes appended to the file later are not read.
  while (done < size) {
    const ssize_t n = ::read(fd.get(), data.data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // The file ended before its reported size, for instance because it was shortened meanwhile;
  // failing avoids handing on a buffer padded with NUL bytes.
  if (done != size) {
    throw std::system_error(std::make_error_code(std::errc::io_error),
                            "cannot read " + path.string());
  }
  return data;
}

nlohmann::json parseFile(const std::filesystem::path& path, const ParseOptions& options) {
  // The temporary string lives until parse has returned, which is long enough for the view taken
  // of it.
  return parse(readFile(path, options.limits.maxBytes), options);
}

}  // namespace json
