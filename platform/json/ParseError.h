#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace json {

// A document that is not valid JSON (or JSON5), or that exceeds the reader's limits.
// what() reads "<reason> at line L, column C"; line and column count from 1, the column in bytes.
class ParseError : public std::runtime_error {
 public:
  ParseError(std::string reason, std::size_t line, std::size_t column, std::size_t offset);

  const std::string& reason() const { return reason_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  std::size_t offset() const { return offset_; }

 private:
  std::string reason_;
  std::size_t line_;
  std::size_t column_;
  std::size_t offset_;
};

}  // namespace json
