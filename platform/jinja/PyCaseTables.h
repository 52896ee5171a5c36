#pragma once

// The case data of Python's str methods, generated from Python by tools/make_case_tables.py
// (PyCaseTables.cpp). Every table is sorted and its ranges are disjoint.

#include <cstdint>
#include <span>

namespace jinja::detail::tables {

inline constexpr std::uint8_t kLowercase = 1;      // the Lowercase property (str.islower)
inline constexpr std::uint8_t kUppercase = 2;      // the Uppercase property (str.isupper)
inline constexpr std::uint8_t kTitlecase = 4;      // titlecase letters (general category Lt)
inline constexpr std::uint8_t kCaseIgnorable = 8;  // the Case_Ignorable property

// The case properties of the characters first...last; characters not listed have none.
struct CaseProperties {
  char32_t first;
  char32_t last;
  std::uint8_t flags;
};

// Every `stride`-th character from first to last maps to itself plus `delta`.
struct CaseRun {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  std::uint8_t stride;
};

// A character that maps to two or three characters (unused ones zero).
struct CaseSpecial {
  char32_t from;
  char32_t to[3];
};

// One full case mapping; characters in neither table map to themselves.
struct CaseMapping {
  std::span<const CaseRun> runs;
  std::span<const CaseSpecial> special;
};

extern const std::span<const CaseProperties> caseProperties;
extern const CaseMapping lower;
extern const CaseMapping upper;
extern const CaseMapping title;
extern const CaseMapping fold;

}  // namespace jinja::detail::tables
