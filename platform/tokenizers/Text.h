#pragma once

// UTF-8 helpers and the character classes the tokenizer components use (those of Rust's char,
// which the reference tokenizers are written against).

#include <cstddef>
#include <string>
#include <string_view>

namespace tokenizers::text {

// Decodes the scalar at `at` of valid UTF-8 and moves `at` past it.
char32_t next(std::string_view utf8, std::size_t& at);
std::size_t scalarLength(unsigned char leadByte);

bool isWhitespace(char32_t c);      // the White_Space property
bool isAlphanumeric(char32_t c);    // Alphabetic or a numeric category
bool isPunctuation(char32_t c);     // ASCII punctuation or a P* category
bool isControlOrOther(char32_t c);  // Cc, Cf, Cs or Co (not unassigned)
bool isNonspacingMark(char32_t c);  // Mn
bool isCjkIdeograph(char32_t c);    // the ranges BERT pads with spaces
bool isNumeric(char32_t c);         // N*

}  // namespace tokenizers::text
