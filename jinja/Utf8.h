#pragma once

// UTF-8 helpers for Python-style string indexing by code point.

#include <string>
#include <string_view>
#include <vector>

namespace jinja::detail {

std::u32string decodeUtf8(std::string_view s);
std::string encodeUtf8(std::u32string_view s);
void appendUtf8(std::string& out, char32_t c);
std::size_t codePointCount(std::string_view s);
// Python's str.isspace() for one code point.
bool isPySpace(char32_t c);
// Line boundaries of Python's str.splitlines().
bool isPyLineBreak(char32_t c);

}  // namespace jinja::detail
