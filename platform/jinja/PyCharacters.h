#pragma once

// Python's character classes for str methods; UTF-8 itself is the unicode layer's.

namespace jinja::detail {

// Python's str.isspace() for one code point.
bool isPySpace(char32_t c);
// Line boundaries of Python's str.splitlines().
bool isPyLineBreak(char32_t c);

}  // namespace jinja::detail
