#include "tokenizers/Text.h"

#include "unicode/Unicode.h"

namespace tokenizers::text {

std::size_t scalarLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

char32_t next(std::string_view s, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(s[at]);
  std::size_t length = scalarLength(lead);
  if (at + length > s.size()) length = 1;
  char32_t c = 0;
  switch (length) {
    case 1:
      c = lead;
      break;
    case 2:
      c = lead & 0x1F;
      break;
    case 3:
      c = lead & 0x0F;
      break;
    default:
      c = lead & 0x07;
      break;
  }
  for (std::size_t i = 1; i < length; ++i)
    c = (c << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
  at += length;
  return c;
}

bool isWhitespace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return unicode::isWhitespace(c);
}

bool isAlphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  return unicode::isAlphabetic(c) || unicode::isNumberCategory(unicode::generalCategory(c));
}

bool isPunctuation(char32_t c) {
  if (c < 0x80) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
  }
  return unicode::isPunctuationCategory(unicode::generalCategory(c));
}

bool isControlOrOther(char32_t c) {
  switch (unicode::generalCategory(c)) {
    case unicode::GeneralCategory::control:
    case unicode::GeneralCategory::format:
    case unicode::GeneralCategory::surrogate:
    case unicode::GeneralCategory::privateUse:
      return true;
    default:
      return false;
  }
}

bool isNonspacingMark(char32_t c) {
  return c >= 0x300 && unicode::generalCategory(c) == unicode::GeneralCategory::nonspacingMark;
}

bool isCjkIdeograph(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool isNumeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return unicode::isNumberCategory(unicode::generalCategory(c));
}

}  // namespace tokenizers::text
