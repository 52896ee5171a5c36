#pragma once

// Splits template text into tokens with jinja2's whitespace rules
// (trim_blocks and lstrip_blocks on, '-' and '+' markers).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace jinja::detail {

class BigInt;

struct Token {
  enum class Type {
    Data,
    VariableBegin,
    VariableEnd,
    BlockBegin,
    BlockEnd,
    Name,
    String,
    Integer,
    Float,
    Operator,
    Eof,
  };
  Type type = Type::Eof;
  std::string value;
  std::int64_t integer = 0;
  // An integer literal past 64 bits.
  std::shared_ptr<const BigInt> big;
  double number = 0;
  int line = 1;
};

// Throws TemplateSyntaxError.
std::vector<Token> tokenize(std::string_view source);

}  // namespace jinja::detail
