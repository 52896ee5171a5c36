#pragma once

// Finds where one JSON value ends in a text that grows: each scan resumes where the previous one
// stopped, so a value that arrives in many chunks is read once. Works on UTF-8 bytes; at most 256
// containers nest.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace VantrelCommon {

struct JSONPrefixScanner {
  static constexpr std::size_t maximumDepth = 256;

  // What the next structural byte may be.
  enum class Expectation {
    value,
    arrayValueOrEnd,
    keyOrEnd,
    key,
    colon,
    arraySeparator,
    objectSeparator,
    end,
  };
  enum class NumberState {
    sign,
    zero,
    integer,
    point,
    fraction,
    exponent,
    exponentSign,
    exponentDigits,
  };
  // The lexical token in progress.
  struct Token {
    enum class Kind { string, escape, unicode, literal, number, none };
    Kind kind = Kind::none;
    bool isKey = false;            // string, escape, unicode
    int hexDigitsLeft = 0;         // unicode
    std::string_view literalRest;  // literal: the bytes of true, false or null still expected
    NumberState number = NumberState::sign;
  };

  struct ScanResult {
    enum class Kind { complete, needsMore, invalid, tooDeep };
    Kind kind;
    std::size_t byteCount = 0;  // complete: leading whitespace and the value

    static ScanResult complete(std::size_t count) { return {Kind::complete, count}; }
    static ScanResult needsMore() { return {Kind::needsMore}; }
    static ScanResult invalid() { return {Kind::invalid}; }
    static ScanResult tooDeep() { return {Kind::tooDeep}; }
    friend bool operator==(const ScanResult&, const ScanResult&) = default;
  };

  Expectation expectation = Expectation::value;
  std::vector<Expectation> parents;  // per open container: what follows a member value
  Token token;
  std::size_t consumed = 0;  // bytes of the text scanned so far

  // The whole text seen so far; it must begin with the texts of the previous calls. After any
  // result other than needsMore the scanner is spent.
  ScanResult scan(std::string_view text);

 private:
  void endValue();
  // Examines one byte outside a token; nothing when the scan goes on.
  std::optional<ScanResult> structural(char byte);
};

}  // namespace VantrelCommon
