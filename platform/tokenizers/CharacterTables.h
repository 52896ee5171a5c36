#pragma once

// The reference tokenizers' character classes and lower-case mapping, generated from the reference
// by tools/make_character_tables.py (CharacterTables.cpp). Ranges are sorted and disjoint.

#include <cstdint>
#include <span>

namespace tokenizers::text::tables {

struct Range {
  char32_t first;
  char32_t last;
};

// Lower case of one character: up to three characters, unused ones zero.
struct LowerMapping {
  char32_t from;
  char32_t to[3];
};

extern const std::span<const Range> punctuation;     // isolated by the BERT pre-tokenizer
extern const std::span<const Range> control;         // removed by BERT's clean_text
extern const std::span<const Range> nonspacingMark;  // removed by BERT's accent stripping
extern const std::span<const Range> combiningMark;   // removed by StripAccents
extern const std::span<const Range> numeric;         // split by the Digits pre-tokenizer
extern const std::span<const Range> word;            // word characters around single-word tokens
extern const std::span<const LowerMapping> lower;    // sorted by `from`

}  // namespace tokenizers::text::tables
