#pragma once

// UTF-8 helpers shared by the reader and the writer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace json::utf8 {

// Decodes one well-formed scalar at `text[pos]`; returns its byte length, or 0 when the bytes there
// are not well-formed UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
std::size_t decode(std::string_view text, std::size_t pos, char32_t& scalar);

void append(std::string& out, char32_t scalar);

}  // namespace json::utf8
