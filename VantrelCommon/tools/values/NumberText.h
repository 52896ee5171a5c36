#pragma once

// Strict readers of number text as models write it: the whole text must be the number, with
// no surrounding whitespace, read in the C locale whatever the process locale is.

#include <cstdint>
#include <optional>
#include <string_view>

namespace VantrelCommon {

// An optional "+" or "-", then one or more ASCII digits; nothing when the value leaves Int64.
std::optional<std::int64_t> readDecimalInteger(std::string_view text);

// One or more hexadecimal digits (0-9, A-F, a-f); nothing when the value leaves UInt64.
std::optional<std::uint64_t> readHexadecimalInteger(std::string_view text);

// The C library's floating-point text in the C locale: decimal with optional fraction and
// exponent, hexadecimal floating point ("0x1p4", "0x10"), and the words for infinity and NaN.
// Leading whitespace is refused and the whole text must be consumed. A value too large gives
// an infinity and one too small zero, as the C reader does.
std::optional<double> readFloatingPoint(std::string_view text);

}  // namespace VantrelCommon
