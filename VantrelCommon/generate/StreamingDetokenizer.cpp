/*
 * Decodes the whole segment on each call and gives out what goes beyond the text accepted before:
 * with "ab" accepted and "abc" decoded, "c".
 */
#include "VantrelCommon/generate/StreamingDetokenizer.h"

#include <span>

#include "unicode/Unicode.h"

namespace VantrelCommon {

std::optional<std::string> NaiveStreamingDetokenizer::next() {
  const Tokenizer& t = *tokenizer;
  const std::string decoded = t.decode(std::span<const std::int64_t>(segmentTokens));
  const std::u32string now = unicode::scalars(decoded);
  const std::u32string before = unicode::scalars(segment);
  std::size_t k = 0;
  while (k < now.size() && k < before.size() && now[k] == before[k]) ++k;
  const std::string text = unicode::encode(std::u32string_view(now).substr(k));
  // Returning before segment is updated keeps the held-back text in the next call's difference.
  if (!text.empty() && unicode::graphemeClusters(text).back() == "\xEF\xBF\xBD") {
    return std::nullopt;
  }
  if (unicode::hasSuffixCanonical(text, "\n")) {
    if (segmentTokens.empty()) {
      segment.clear();
    } else {
      segmentTokens.erase(segmentTokens.begin(), segmentTokens.end() - 1);
      // The kept token's own text becomes the accepted text, so it is not given out twice.
      segment = t.decode(std::span<const std::int64_t>(segmentTokens));
    }
  } else {
    segment = decoded;
  }
  return text;
}

}  // namespace VantrelCommon
