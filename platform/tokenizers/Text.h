#pragma once

// UTF-8 helpers and the character classes and case mapping the tokenizer components use, as the
// reference tokenizers have them.

#include <cstddef>
#include <string>
#include <string_view>

namespace tokenizers::text {

// Decodes the scalar at `at` of valid UTF-8 and moves `at` past it.
char32_t next(std::string_view utf8, std::size_t& at);
std::size_t scalarLength(unsigned char leadByte);

// The reference's classes (tables generated from it, CharacterTables.h); whitespace is the
// White_Space property, which the reference and ICU agree on.
bool isWhitespace(char32_t c);
bool isWordCharacter(char32_t c);   // letters, marks, digits, connectors around single-word tokens
bool isPunctuation(char32_t c);     // what the BERT and Punctuation pre-tokenizers isolate
bool isControlOrOther(char32_t c);  // what BERT's clean_text removes (tab, LF and CR aside)
bool isNonspacingMark(char32_t c);  // what BERT's accent stripping removes after NFD
bool isCombiningMark(char32_t c);   // what StripAccents removes
bool isCjkIdeograph(char32_t c);    // the ranges BERT pads with spaces
bool isNumeric(char32_t c);         // what the Digits pre-tokenizer splits
// The reference's lower case, character by character without context.
std::string lowercased(std::string_view utf8);

}  // namespace tokenizers::text
