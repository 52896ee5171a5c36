#pragma once

// The reference tokenizers' Unicode normalization data (Unicode 9.0), generated from the reference
// by tools/make_normalization_tables.py (NormalizationTables.cpp). Hangul syllables are left to
// the algorithm. Every table is sorted by its first field(s).

#include <cstdint>
#include <span>

namespace tokenizers::text::tables {

// Canonical combining class of the characters first...last; characters not listed have class 0.
struct CombiningClass {
  char32_t first;
  char32_t last;
  std::uint8_t value;
};

// Full decomposition of one character: `length` characters of `decomposed` from `offset`.
struct Decomposition {
  char32_t from;
  std::uint16_t offset;
  std::uint8_t length;
};

// The primary composite of a starter and the character that follows it.
struct Composition {
  char32_t first;
  char32_t second;
  char32_t composed;
};

extern const std::span<const CombiningClass> combiningClasses;
extern const std::span<const Decomposition> canonicalDecompositions;  // NFD
// NFKD where it differs from NFD.
extern const std::span<const Decomposition> compatibilityDecompositions;
extern const std::span<const char32_t> decomposed;
extern const std::span<const Composition> compositions;

}  // namespace tokenizers::text::tables
