/*
 * Reads a vocabulary by asking for one id after another, and recognises tokens that spell out a
 * single byte.
 */
#include "guided-generation/VocabularyProbe.h"

#include <charconv>

namespace GuidedGeneration {

ProbedVocabulary probeVocabulary(const VantrelCommon::Tokenizer& tokenizer) {
  ProbedVocabulary tokens;
  for (std::int64_t id = 0; id <= kMaxProbedTokenId; ++id) {
    auto token = tokenizer.convertIdToToken(id);
    if (!token) continue;
    // Fills skipped ids with empty entries so that index and id stay equal: tokens at 0 and 3
    // alone give four entries.
    tokens.resize(static_cast<std::size_t>(id));
    tokens.push_back(std::move(token));
  }
  return tokens;
}

std::optional<std::uint8_t> byteFallbackByte(std::string_view token) {
  if (token.size() != 6 || !token.starts_with("<0x") || token.back() != '>') return std::nullopt;
  const char* first = token.data() + 3;
  const char* last = first + 2;
  unsigned value = 0;
  // from_chars would take a sign or a leading "0x"; both characters must be digits.
  for (const char* p = first; p != last; ++p) {
    const bool hex =
        (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F');
    if (!hex) return std::nullopt;
  }
  // Two hexadecimal digits reach 255 at most, so the narrowing loses nothing.
  std::from_chars(first, last, value, 16);
  return static_cast<std::uint8_t>(value);
}

}  // namespace GuidedGeneration
