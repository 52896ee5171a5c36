/*
 * Parses the whole text as one unsigned decimal number.
 */
#include "engine/SamplingSeed.h"

#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string>

namespace engine {

std::optional<std::uint64_t> samplingSeed(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  const char* end = text + std::strlen(text);
  std::uint64_t seed = 0;
  const auto [stop, error] = std::from_chars(text, end, seed);
  // Parsing stops without an error at the first non-digit, so "12x" yields 12 and only the end
  // check rejects it; "-1" and 2^64 set the error.
  if (error != std::errc() || stop != end) {
    throw std::invalid_argument(std::string(kSamplingSeedVariable) +
                                " must be a decimal number below 2^64, not '" + text + "'");
  }
  return seed;
}

}  // namespace engine
