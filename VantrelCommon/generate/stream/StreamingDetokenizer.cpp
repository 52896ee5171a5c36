#include "VantrelCommon/generate/stream/StreamingDetokenizer.h"

#include <algorithm>

#include "unicode/Unicode.h"

namespace VantrelCommon {
namespace {

// One scalar at `at`: its value (U+FFFD for an ill-formed byte, which counts as one) and length.
std::size_t scalarAt(const std::string& text, std::size_t at, char32_t& scalar) {
  const std::size_t length = unicode::decodeWellFormed(text, at, scalar);
  if (length > 0) return length;
  scalar = U'\uFFFD';
  return 1;
}

// The byte offset in `decoded` after the scalars it shares with `previous` from the start.
std::size_t commonScalarPrefix(const std::string& decoded, const std::string& previous) {
  // Equal bytes are equal scalars: compare bytes up to the first difference, then go on scalar
  // by scalar from the start of the scalar it falls in. A line is decoded again for every token,
  // so this keeps the comparison at memory speed.
  const std::size_t limit = std::min(decoded.size(), previous.size());
  std::size_t same = static_cast<std::size_t>(
      std::mismatch(decoded.begin(), decoded.begin() + static_cast<std::ptrdiff_t>(limit),
                    previous.begin())
          .first -
      decoded.begin());
  while (same > 0 && (static_cast<unsigned char>(decoded[same]) & 0xC0) == 0x80) --same;
  std::size_t a = same;
  std::size_t b = same;
  while (a < decoded.size() && b < previous.size()) {
    char32_t x = 0;
    char32_t y = 0;
    const std::size_t lengthA = scalarAt(decoded, a, x);
    const std::size_t lengthB = scalarAt(previous, b, y);
    if (x != y) break;
    a += lengthA;
    b += lengthB;
  }
  return a;
}

// True when the text's last character is the replacement character alone: the tokenizer's mark
// of a UTF-8 sequence that later tokens complete.
bool endsInReplacementCharacter(const std::string& text) {
  static const std::string replacement = "\xEF\xBF\xBD";
  return text.ends_with(replacement) &&
         unicode::isGraphemeBoundary(text, text.size() - replacement.size());
}

}  // namespace

std::optional<std::string> NaiveStreamingDetokenizer::next() {
  const std::string decoded = tokenizer->decode(segmentTokens);
  std::string piece = decoded.substr(commonScalarPrefix(decoded, segment));
  if (!piece.empty() && endsInReplacementCharacter(piece)) return std::nullopt;
  if (piece.ends_with('\n')) {
    if (segmentTokens.empty()) {
      segment.clear();
    } else {
      segmentTokens = {segmentTokens.back()};
      segment = tokenizer->decode(segmentTokens);
    }
  } else {
    segment = decoded;
  }
  return piece;
}

std::optional<std::string> NaiveStreamingDetokenizer::flush() {
  const std::string decoded = tokenizer->decode(segmentTokens);
  std::string piece = decoded.substr(commonScalarPrefix(decoded, segment));
  if (piece.empty()) return std::nullopt;
  segment = decoded;
  return piece;
}

}  // namespace VantrelCommon
