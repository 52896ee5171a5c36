/*
 * Walks JSON text byte by byte as a resumable state machine, in which an open token takes
 * precedence over the grammar between tokens. scan feeds each byte to the open token and hands a
 * non-blank byte outside one to structural, which opens a token or a container, or moves the
 * expectation on. endValue and the closing of a container both restore the expectation from
 * parents, whose size is the nesting depth. The progress lives in the scanner's fields, so a chunk
 * may end anywhere, even inside an escape or a literal.
 */
#include "VantrelCommon/tools/values/JSONPrefixScanner.h"

#include <optional>

namespace VantrelCommon {
namespace {

using NumberState = JSONPrefixScanner::NumberState;

bool isDigit(char byte) {
  return byte >= '0' && byte <= '9';
}

bool isHexDigit(char byte) {
  return isDigit(byte) || (byte >= 'a' && byte <= 'f') || (byte >= 'A' && byte <= 'F');
}

// One step of the JSON number grammar. Nothing means that the byte does not belong to the number,
// which is either a legal end or an error; canEndNumber tells the two apart. For -0.5e3 the states
// run sign, zero, point, fraction, exponent, exponentDigits.
std::optional<NumberState> nextNumberState(NumberState state, char byte) {
  const bool digit = isDigit(byte);
  const bool exponent = byte == 'e' || byte == 'E';
  switch (state) {
    case NumberState::sign:
      if (byte == '0') return NumberState::zero;
      if (digit) return NumberState::integer;
      return std::nullopt;
    // No digit may follow a leading zero, so in 01 the number ends after the 0 and the 1 is then
    // examined outside the token.
    case NumberState::zero:
      if (byte == '.') return NumberState::point;
      if (exponent) return NumberState::exponent;
      return std::nullopt;
    case NumberState::integer:
      if (digit) return NumberState::integer;
      if (byte == '.') return NumberState::point;
      if (exponent) return NumberState::exponent;
      return std::nullopt;
    case NumberState::point:
      if (digit) return NumberState::fraction;
      return std::nullopt;
    case NumberState::fraction:
      if (digit) return NumberState::fraction;
      if (exponent) return NumberState::exponent;
      return std::nullopt;
    case NumberState::exponent:
      if (byte == '+' || byte == '-') return NumberState::exponentSign;
      if (digit) return NumberState::exponentDigits;
      return std::nullopt;
    case NumberState::exponentSign:
    case NumberState::exponentDigits:
      if (digit) return NumberState::exponentDigits;
      return std::nullopt;
  }
  return std::nullopt;
}

bool canEndNumber(NumberState state) {
  return state == NumberState::zero || state == NumberState::integer ||
         state == NumberState::fraction || state == NumberState::exponentDigits;
}

}  // namespace

// Closes a finished value, not a key: the innermost open container decides what may come next, and
// with none open the whole value is complete.
void JSONPrefixScanner::endValue() {
  token = Token{};
  expectation = parents.empty() ? Expectation::end : parents.back();
}

std::optional<JSONPrefixScanner::ScanResult> JSONPrefixScanner::structural(char byte) {
  using Kind = Token::Kind;
  const auto startValue = [&]() -> std::optional<ScanResult> {
    if (byte == '"') {
      token = Token{.kind = Kind::string};
    } else if (byte == '-') {
      token = Token{.kind = Kind::number, .number = NumberState::sign};
    } else if (byte == '0') {
      token = Token{.kind = Kind::number, .number = NumberState::zero};
    } else if (isDigit(byte)) {
      token = Token{.kind = Kind::number, .number = NumberState::integer};
    } else if (byte == 't' || byte == 'f' || byte == 'n') {
      const std::string_view word = byte == 't' ? "true" : (byte == 'f' ? "false" : "null");
      // The view points into a string literal, so it stays valid between calls to scan whatever
      // happens to the caller's text.
      token = Token{.kind = Kind::literal, .literalRest = word.substr(1)};
    } else if (byte == '[' || byte == '{') {
      // Checked before the push, so 256 containers may be open at once and the 257th gives
      // tooDeep.
      if (parents.size() >= maximumDepth) return ScanResult::tooDeep();
      // The parent entry records what follows a member once it ends, while expectation admits the
      // first member or an immediate close.
      parents.push_back(byte == '[' ? Expectation::arraySeparator : Expectation::objectSeparator);
      expectation = byte == '[' ? Expectation::arrayValueOrEnd : Expectation::keyOrEnd;
    } else {
      return ScanResult::invalid();
    }
    return std::nullopt;
  };
  const auto closeContainer = [&] {
    parents.pop_back();
    expectation = parents.empty() ? Expectation::end : parents.back();
  };
  switch (expectation) {
    case Expectation::value:
      return startValue();
    case Expectation::arrayValueOrEnd:
      if (byte == ']') {
        closeContainer();
        return std::nullopt;
      }
      return startValue();
    case Expectation::keyOrEnd:
      if (byte == '}') {
        closeContainer();
        return std::nullopt;
      }
      // A closing brace can stand in place of a key only right after the opening one; after a
      // comma the expectation is key, so {"a":1,} is invalid.
      [[fallthrough]];
    case Expectation::key:
      if (byte != '"') return ScanResult::invalid();
      token = Token{.kind = Kind::string, .isKey = true};
      return std::nullopt;
    case Expectation::colon:
      if (byte != ':') return ScanResult::invalid();
      expectation = Expectation::value;
      return std::nullopt;
    case Expectation::arraySeparator:
      if (byte == ']') {
        closeContainer();
      } else if (byte == ',') {
        // Not arrayValueOrEnd, so [1,] is invalid.
        expectation = Expectation::value;
      } else {
        return ScanResult::invalid();
      }
      return std::nullopt;
    case Expectation::objectSeparator:
      if (byte == '}') {
        closeContainer();
      } else if (byte == ',') {
        expectation = Expectation::key;
      } else {
        return ScanResult::invalid();
      }
      return std::nullopt;
    case Expectation::end:
      break;
  }
  return ScanResult::invalid();
}

JSONPrefixScanner::ScanResult JSONPrefixScanner::scan(std::string_view text) {
  using Kind = Token::Kind;
  while (consumed < text.size()) {
    const char byte = text[consumed];
    switch (token.kind) {
      case Kind::none:
        // A top-level number is ended by the byte after it, which is not counted: 12 followed by a
        // space gives a count of 2.
        if (expectation == Expectation::end) return ScanResult::complete(consumed);
        if (byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r') break;
        if (auto result = structural(byte)) return *result;
        break;
      case Kind::string:
        if (byte == '\\') {
          // Only the kind changes here, so isKey survives the escape and the closing quote still
          // knows whether a colon must follow.
          token.kind = Kind::escape;
        } else if (byte == '"') {
          if (token.isKey) {
            token = Token{};
            expectation = Expectation::colon;
          } else {
            endValue();
          }
        } else if (static_cast<unsigned char>(byte) < 0x20) {
          // Raw control characters are refused. The cast matters where char is signed: UTF-8 bytes
          // from 0x80 up would otherwise be negative and land here.
          return ScanResult::invalid();
        }
        break;
      case Kind::escape:
        if (byte == 'u') {
          token.kind = Kind::unicode;
          token.hexDigitsLeft = 4;
        } else if (byte == 'b' || byte == 'f' || byte == 'n' || byte == 'r' || byte == 't' ||
                   byte == '"' || byte == '/' || byte == '\\') {
          token.kind = Kind::string;
        } else {
          return ScanResult::invalid();
        }
        break;
      case Kind::unicode:
        if (!isHexDigit(byte)) return ScanResult::invalid();
        if (--token.hexDigitsLeft == 0) token.kind = Kind::string;
        break;
      case Kind::literal:
        if (byte != token.literalRest.front()) return ScanResult::invalid();
        token.literalRest.remove_prefix(1);
        if (token.literalRest.empty()) endValue();
        break;
      case Kind::number:
        // A number has no closing byte of its own, so a text that stops after 12 gives needsMore,
        // since another digit may arrive.
        if (const auto next = nextNumberState(token.number, byte)) {
          token.number = *next;
          break;
        }
        if (!canEndNumber(token.number)) return ScanResult::invalid();
        endValue();
        continue;  // the byte that ended the number is examined again
    }
    ++consumed;
    // Strings, literals and containers end on their own last byte, so completion is reported
    // without waiting for another.
    if (expectation == Expectation::end && token.kind == Kind::none) {
      return ScanResult::complete(consumed);
    }
  }
  return ScanResult::needsMore();
}

}  // namespace VantrelCommon
