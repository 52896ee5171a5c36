#pragma once

// Python's character classes for str methods; UTF-8 itself is the unicode layer's.

#include <optional>
#include <string>
#include <string_view>

namespace jinja::detail {

// Python's str.isspace() for one code point.
bool isPySpace(char32_t c);
// Line boundaries of Python's str.splitlines().
bool isPyLineBreak(char32_t c);
// The digit of a decimal digit (general category Nd) of any script; -1 for other characters.
int pyDecimalValue(char32_t c);
// Python's str.isprintable() for one code point: not a control, format, surrogate, private-use
// or unassigned character, nor a separator other than the space.
bool isPyPrintable(char32_t c);
// A code point as Python escapes it: \xhh, \uhhhh or \Uhhhhhhhh.
std::string pyEscapedCode(char32_t c);
// Characters that may start and continue a Python identifier (str.isidentifier).
bool isPyIdentifierStart(char32_t c);
bool isPyIdentifierPart(char32_t c);
// The character a \N{...} escape names (its name or a name alias, in any letter case).
std::optional<char32_t> pyCharacterNamed(std::string_view name);

}  // namespace jinja::detail
