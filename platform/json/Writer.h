#pragma once

// Compact JSON text as the platform encoder writes it:
// - no whitespace; object members in the value's own order (ordered_json keeps insertion order,
//   which for records is declaration order);
// - strings: \" \\ \b \f \n \r \t, other control characters as \u00xx (lower-case hex), "/" as
//   "\/" unless escapeSlashes is false, everything else (non-ASCII included) as raw UTF-8;
//   invalid UTF-8 is written as U+FFFD;
// - integers as they are; doubles in their shortest round-trip form, integral ones without ".0",
//   exponent form below 1e-4 and above 2^54 ("1e-05", "1e+20");
// - a NaN or an infinity anywhere throws EncodingError naming its path.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "json/EncodingError.h"

namespace json {

struct WriteOptions {
  bool escapeSlashes = true;
};

std::string write(const nlohmann::ordered_json& value, const WriteOptions& options = {});
std::string write(const nlohmann::json& value, const WriteOptions& options = {});

// The number text used by write() (throws EncodingError at the empty path for non-finite input).
std::string formatDouble(double value);
// A JSON string literal, quotes included.
std::string quoted(std::string_view utf8, const WriteOptions& options = {});

}  // namespace json
