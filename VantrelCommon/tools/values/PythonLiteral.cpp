/*
 * A recursive-descent reader with one cursor, index_, that moves forward by characters; each
 * reader leaves it just past what it took. parseTopLevel asks readValue for a value, readValue
 * counts the depth, and readValueBody picks a reader from the first character; sequences and
 * dictionaries come back to readValue for their elements. Failure is an empty optional passed
 * straight up, so no partial value gets out. The cursor is not rewound, so a parser serves one
 * parse.
 */
#include "VantrelCommon/tools/values/PythonLiteral.h"

#include <cmath>
#include <string>

#include "VantrelCommon/tools/values/Characters.h"
#include "VantrelCommon/tools/values/NumberText.h"
#include "unicode/Unicode.h"

namespace VantrelCommon {
namespace {

class PythonLiteralParser {
 public:
  explicit PythonLiteralParser(std::string_view text) : characters_(text) {}

  // A lone value is returned as it is, but one comma makes the result an array: "1" gives 1, while
  // "1," gives [1]. Anything other than a comma after a value fails the whole parse.
  std::optional<LooseValue> parseTopLevel() {
    auto value = readValue();
    if (!value) return std::nullopt;
    skipWhitespace();
    if (atEnd()) return value;
    if (current() != ",") return std::nullopt;
    auto tuple = LooseValue::array();
    tuple.push_back(std::move(*value));
    while (true) {
      ++index_;  // the comma
      skipWhitespace();
      if (atEnd()) return tuple;
      auto element = readValue();
      if (!element) return std::nullopt;
      tuple.push_back(std::move(*element));
      skipWhitespace();
      if (atEnd()) return tuple;
      if (current() != ",") return std::nullopt;
    }
  }

 private:
  bool atEnd() const { return index_ >= characters_.size(); }
  std::string_view current() const { return characters_[index_]; }
  void skipWhitespace() {
    while (!atEnd() && unicode::isWhitespaceCharacter(current())) ++index_;
  }

  std::optional<LooseValue> readValue() {
    // Scalars take a level as well as containers: 32 nested lists parse when the innermost is
    // empty, but a value inside it would be level 33 and is refused. This bounds the recursion on
    // the call stack.
    if (depth_ >= maximumLiteralDepth) return std::nullopt;
    ++depth_;
    auto value = readValueBody();
    --depth_;
    return value;
  }

  std::optional<LooseValue> readValueBody() {
    skipWhitespace();
    if (atEnd()) return std::nullopt;
    const auto c = current();
    if (c == "'" || c == "\"") {
      auto text = readString();
      if (!text) return std::nullopt;
      return LooseValue(std::move(*text));
    }
    if (c == "[" || c == "(") return readSequence();
    if (c == "{") return readDictionary();
    return readWord();
  }

  std::optional<std::string> readString() {
    const std::string quote(current());
    ++index_;
    std::string out;
    while (!atEnd()) {
      const auto c = current();
      ++index_;
      if (c == quote) return out;
      if (c != "\\") {
        out += c;
        continue;
      }
      if (atEnd()) return std::nullopt;
      const auto escape = current();
      ++index_;
      if (escape == "\\" || escape == "'" || escape == "\"") {
        out += escape;
      } else if (escape == "n") {
        out.push_back('\n');
      } else if (escape == "r") {
        out.push_back('\r');
      } else if (escape == "t") {
        out.push_back('\t');
      } else if (escape == "b") {
        out.push_back('\b');
      } else if (escape == "f") {
        out.push_back('\f');
      } else if (escape == "u" || escape == "U") {
        const std::size_t count = escape == "u" ? 4 : 8;
        // index_ is at most size() here, so the subtraction cannot wrap.
        if (characters_.size() - index_ < count) return std::nullopt;
        std::string digits;
        for (std::size_t k = 0; k < count; ++k) digits += characters_[index_ + k];
        index_ += count;
        const auto value = readHexadecimalInteger(digits);
        if (!value || *value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF)) {
          return std::nullopt;
        }
        unicode::appendScalar(out, static_cast<char32_t>(*value));
      } else {
        // An unknown escape keeps its backslash: \d stays two characters and \x41 stays four.
        out.push_back('\\');
        out += escape;
      }
    }
    return std::nullopt;
  }

  std::optional<LooseValue> readSequence() {
    const bool isTuple = current() == "(";
    const std::string_view close = isTuple ? ")" : "]";
    ++index_;
    skipWhitespace();
    auto elements = LooseValue::array();
    if (!atEnd() && current() == close) {
      ++index_;
      return elements;
    }
    // Only a comma makes a one-element tuple: "(5)" gives 5 and "(5,)" gives [5], while "[5]" is
    // an array either way.
    bool sawComma = false;
    while (true) {
      auto element = readValue();
      if (!element) return std::nullopt;
      elements.push_back(std::move(*element));
      skipWhitespace();
      if (atEnd()) return std::nullopt;
      if (current() == close) {
        ++index_;
        break;
      }
      if (current() != ",") return std::nullopt;
      sawComma = true;
      ++index_;
      skipWhitespace();
      // One trailing comma is accepted, as in "[1, 2,]"; a second would reach readValue and fail
      // there on an empty word.
      if (!atEnd() && current() == close) {
        ++index_;
        break;
      }
    }
    if (isTuple && !sawComma && elements.size() == 1) return std::move(elements[0]);
    return elements;
  }

  std::optional<LooseValue> readDictionary() {
    ++index_;
    skipWhitespace();
    auto dictionary = LooseValue::object();
    if (!atEnd() && current() == "}") {
      ++index_;
      return dictionary;
    }
    while (true) {
      // Each pass starts with whitespace already skipped, and only a quoted key is taken, so {a:
      // 1} fails.
      if (atEnd() || (current() != "'" && current() != "\"")) return std::nullopt;
      auto key = readString();
      if (!key) return std::nullopt;
      skipWhitespace();
      if (atEnd() || current() != ":") return std::nullopt;
      ++index_;
      auto value = readValue();
      if (!value) return std::nullopt;
      dictionary[*key] = std::move(*value);
      skipWhitespace();
      if (atEnd()) return std::nullopt;
      if (current() == "}") {
        ++index_;
        return dictionary;
      }
      if (current() != ",") return std::nullopt;
      ++index_;
      skipWhitespace();
      if (!atEnd() && current() == "}") {
        ++index_;
        return dictionary;
      }
    }
  }

  std::optional<LooseValue> readWord() {
    std::string word;
    while (!atEnd()) {
      const auto c = current();
      if (unicode::isWhitespaceCharacter(c) || c == "," || c == "]" || c == "}" || c == ")") break;
      word += c;
      ++index_;
    }
    if (word.empty()) return std::nullopt;
    if (word == "True" || word == "true") return LooseValue(true);
    if (word == "False" || word == "false") return LooseValue(false);
    if (word == "None" || word == "null" || word == "nil") return LooseValue(nullptr);
    std::string digits;
    // Underscores are dropped wherever they stand, so "1_000" reads as 1000 and "_5" as 5.
    for (char c : word) {
      if (c != '_') digits.push_back(c);
    }
    if (digits.empty()) return std::nullopt;
    if (const auto integer = readDecimalInteger(digits)) return LooseValue(*integer);
    // Integers beyond Int64 land here and become doubles, as does hexadecimal text: "0x10" gives
    // 16.0. Infinity and NaN, written as words or reached by overflow as in "1e999", are refused.
    const auto number = readFloatingPoint(digits);
    if (!number || !std::isfinite(*number)) return std::nullopt;
    return LooseValue(*number);
  }

  Characters characters_;
  std::size_t index_ = 0;
  int depth_ = 0;
};

}  // namespace

std::optional<LooseValue> parsePythonLiteral(std::string_view text) {
  return PythonLiteralParser(text).parseTopLevel();
}

}  // namespace VantrelCommon
