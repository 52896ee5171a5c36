/*
 * Converts between UTF-8 bytes and code points. The decodeAt overload with the wellFormed flag
 * holds the decoding rules, and the functions that walk a text through it advance by the length it
 * returns. That length is at least 1, so their loops end even on broken input. Ill-formed bytes
 * come out as U+FFFD, and the flag is what tells such a replacement from a U+FFFD that is really
 * in the text. Encoding goes through appendScalar, which repairUtf8 also uses to write its
 * replacements. No state is kept between calls.
 */
#include "unicode/Unicode.h"
#include "unicode/Utf8Decode.h"

namespace unicode {
namespace detail {

std::size_t decodeAt(std::string_view text, std::size_t pos, char32_t& scalar) {
  bool wellFormed;
  return decodeAt(text, pos, scalar, wellFormed);
}

std::size_t decodeAt(std::string_view text, std::size_t pos, char32_t& scalar, bool& wellFormed) {
  wellFormed = false;
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    scalar = b0;
    wellFormed = true;
    return 1;
  }
  std::size_t length;
  char32_t value;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    value = b0 & 0x0F;
    // The tighter second-byte limits shut out values that have the right shape but are not
    // allowed: E0 80 80 would be an overlong form of a value below 0x800, and ED A0 80 would be
    // the surrogate D800.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    value = b0 & 0x07;
    // Likewise F0 80 would start an overlong form of a value below 0x10000, and F4 90 a value past
    // 0x10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0, C1 and F5 to FF cannot start a sequence, so each is replaced
    // alone.
    scalar = kReplacement;
    return 1;
  }
  std::size_t i = 1;
  for (; i < length && pos + i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
    // Each continuation byte adds six bits: C3 A9 gives 0x03 << 6 | 0x29 = 0xE9.
    value = (value << 6) | (b & 0x3F);
  }
  if (i < length) {
    scalar = kReplacement;
    // The byte that broke the sequence is not consumed, so the next call reads it afresh: F0 90 41
    // returns 2 here, then 'A' is decoded.
    return i;
  }
  scalar = value;
  wellFormed = true;
  return length;
}

bool isAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace detail

void appendScalar(std::string& out, char32_t c) {
  // Replacing first means the length below is chosen for U+FFFD, which takes three bytes.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = detail::kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::size_t decodeWellFormed(std::string_view text, std::size_t pos, char32_t& scalar) {
  char32_t c;
  bool wellFormed;
  const auto length = detail::decodeAt(text, pos, c, wellFormed);
  // On failure the caller's scalar keeps its old value.
  if (!wellFormed) return 0;
  scalar = c;
  return length;
}

std::u32string scalars(std::string_view utf8) {
  std::u32string out;
  // A scalar takes at least one byte, so the byte count is enough room.
  out.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) {
    char32_t c;
    pos += detail::decodeAt(utf8, pos, c);
    out.push_back(c);
  }
  return out;
}

std::string encode(std::u32string_view scalars) {
  std::string out;
  out.reserve(scalars.size());
  for (const char32_t c : scalars) appendScalar(out, c);
  return out;
}

std::string encode(char32_t scalar) {
  std::string out;
  appendScalar(out, scalar);
  return out;
}

std::size_t scalarCount(std::string_view utf8) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < utf8.size(); ++count) {
    char32_t c;
    pos += detail::decodeAt(utf8, pos, c);
  }
  return count;
}

bool isValidUtf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    char32_t c;
    bool wellFormed;
    pos += detail::decodeAt(bytes, pos, c, wellFormed);
    if (!wellFormed) return false;
  }
  return true;
}

std::string repairUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    // Runs of ASCII are copied whole.
    std::size_t ascii = pos;
    while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
    if (ascii > pos) {
      out.append(bytes.substr(pos, ascii - pos));
      pos = ascii;
      continue;
    }
    char32_t c;
    bool wellFormed;
    const auto length = detail::decodeAt(bytes, pos, c, wellFormed);
    if (!wellFormed) {
      // One ill-formed byte can grow to three here, so the result may outgrow the reserved size.
      appendScalar(out, c);
    } else {
      out.append(bytes.substr(pos, length));
    }
    pos += length;
  }
  return out;
}

}  // namespace unicode
