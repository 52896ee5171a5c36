#pragma once

// The GPT-2 byte-to-character table: each byte becomes one printable character, so byte-level
// vocabularies hold only printable text.

#include <optional>
#include <string>
#include <string_view>

namespace tokenizers::bytelevel {

// `bytes` with every byte replaced by its character (UTF-8).
std::string encode(std::string_view bytes);
// The byte a character stands for, or nothing for a character outside the table.
std::optional<unsigned char> byteOf(char32_t c);

}  // namespace tokenizers::bytelevel
