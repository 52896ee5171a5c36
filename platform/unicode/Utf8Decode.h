#pragma once

// Internal: UTF-8 decoding with maximal-subpart replacement.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

namespace unicode::detail {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the scalar at `pos` (pos < text.size()) and returns the bytes it takes. An ill-formed
// sequence gives U+FFFD and the length of its maximal subpart (at least 1).
std::size_t decodeAt(std::string_view text, std::size_t pos, char32_t& scalar);
// As decodeAt, and tells whether the bytes were well-formed.
std::size_t decodeAt(std::string_view text, std::size_t pos, char32_t& scalar, bool& wellFormed);

bool isAscii(std::string_view text);

// ICU indexes text with 32-bit offsets.
inline void requireIcuLength(std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::length_error("text too long for Unicode processing (" + std::to_string(size) +
                            " bytes)");
  }
}

}  // namespace unicode::detail
