/*
 * Reads whole texts as integers or doubles, giving nothing when a character is left over or an
 * integer does not fit. The integer readers check the characters before std::from_chars converts
 * them; the floating reader relies on strtod_l with a fixed C locale, so the decimal point does
 * not depend on the process.
 */
#include "VantrelCommon/tools/values/NumberText.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <string>

#include "runtime/Fatal.h"

namespace VantrelCommon {
namespace {

bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
  return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The C locale, created once; strtod_l never reads the process locale.
locale_t cLocale() {
  static const locale_t locale = [] {
    const locale_t created = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (created == static_cast<locale_t>(nullptr)) runtime::fatal("cannot create the C locale");
    return created;
  }();
  return locale;
}

}  // namespace

std::optional<std::int64_t> readDecimalInteger(std::string_view text) {
  std::size_t start = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    start = 1;
  }
  if (start == text.size()) return std::nullopt;
  for (std::size_t i = start; i < text.size(); ++i) {
    if (!isAsciiDigit(text[i])) return std::nullopt;
  }
  // The sign was stripped by hand because from_chars takes no plus sign. An unsigned magnitude has
  // room for 2^63, which the smallest Int64 needs.
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data() + start, text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t maxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (!negative) {
    if (magnitude > maxPositive) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  // For -9223372036854775808 the magnitude is maxPositive + 1; the unsigned subtraction wraps
  // without signed overflow and the cast gives the smallest Int64.
  if (magnitude > maxPositive + 1) return std::nullopt;
  return static_cast<std::int64_t>(0 - magnitude);
}

std::optional<std::uint64_t> readHexadecimalInteger(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // This refuses a sign or a 0x prefix.
  for (char c : text) {
    if (!isHexDigit(c)) return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> readFloatingPoint(std::string_view text) {
  // Without this check an empty text would read as 0.
  if (text.empty()) return std::nullopt;
  const char first = text[0];
  // strtod_l would skip leading white space, so it is refused beforehand.
  if (first == ' ' || (first >= '\t' && first <= '\r')) return std::nullopt;
  const std::string copy(text);  // NUL-terminated; an embedded NUL ends the scan early
  char* end = nullptr;
  const double value = strtod_l(copy.c_str(), &end, cLocale());
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

}  // namespace VantrelCommon
