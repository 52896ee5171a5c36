/*
 * Turns a packed normalization blob into a lookup trie plus a pool of replacement texts, then
 * rewrites text with them. The constructor checks the blob's shape, and transform walks the trie
 * byte by byte until a key ends. normalize tries transform on a whole grapheme first and then on
 * its scalars. decodeBase64 stands apart and turns base64 text into raw bytes.
 */
#include "tokenizers/PrecompiledCharsMap.h"

#include "tokenizers/Text.h"
#include "tokenizers/TokenizerError.h"
#include "unicode/Unicode.h"

namespace tokenizers {
namespace {

bool hasLeaf(std::uint32_t unit) {
  return ((unit >> 8) & 1) == 1;
}
std::uint32_t valueOf(std::uint32_t unit) {
  return unit & ((1u << 31) - 1);
}
// Bit 31 stays in the label, so a unit holding a value never equals a plain byte and the walk
// cannot step onto it as a child.
std::uint32_t labelOf(std::uint32_t unit) {
  return unit & ((1u << 31) | 0xFF);
}
// Bit 9 selects a coarser scale: 512 >> 6 is 8, so the offset is shifted left by 8 more bits;
// otherwise the shift is 0.
std::uint32_t offsetOf(std::uint32_t unit) {
  return (unit >> 10) << ((unit & (1u << 9)) >> 6);
}

}  // namespace

std::string decodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z') {
      value = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      value = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      value = c - '0' + 52;
    } else if (c == '+') {
      value = 62;
    } else if (c == '/') {
      value = 63;
    } else if (c == '=') {
      break;
    } else {
      throw TokenizerLoadError("precompiled_charsmap is not base64");
    }
    // Six bits enter per character and a byte leaves once eight are waiting: "TWFu" gives 19, 22,
    // 5, 46 and so "Man". Old high bits fall off the unsigned buffer harmlessly.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

PrecompiledCharsMap::PrecompiledCharsMap(std::string_view blob) {
  auto u32At = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(blob[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(blob[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(blob[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(blob[at + 3])) << 24;
  };
  if (blob.size() < 4) throw TokenizerLoadError("precompiled_charsmap is truncated");
  const std::size_t trieBytes = u32At(0);
  // The size check above keeps blob.size() - 4 from wrapping. Zero is refused because transform
  // reads units_[0] unconditionally.
  if (trieBytes % 4 != 0 || trieBytes > blob.size() - 4 || trieBytes == 0) {
    throw TokenizerLoadError("precompiled_charsmap has a bad trie size (truncated or corrupt?)");
  }
  units_.reserve(trieBytes / 4);
  for (std::size_t at = 4; at < 4 + trieBytes; at += 4) units_.push_back(u32At(at));
  replacements_.assign(blob.substr(4 + trieBytes));
  if (!unicode::isValidUtf8(replacements_)) {
    throw TokenizerLoadError("precompiled_charsmap replacements are not UTF-8");
  }
}

std::optional<std::string_view> PrecompiledCharsMap::transform(std::string_view chunk) const {
  std::size_t node = offsetOf(units_[0]);
  for (char ch : chunk) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0) break;
    // A child sits at the parent's base XOR its byte; the label check below rejects slots that
    // belong to another parent.
    node ^= c;
    if (node >= units_.size()) return std::nullopt;
    const std::uint32_t unit = units_[node];
    if (labelOf(unit) != c) return std::nullopt;
    node ^= offsetOf(unit);
    if (node >= units_.size()) return std::nullopt;
    // With the leaf bit set, the unit at the child's base holds the start of the replacement.
    // Returning here makes the shortest key win.
    if (hasLeaf(unit)) {
      const std::size_t begin = valueOf(units_[node]);
      if (begin >= replacements_.size()) return std::nullopt;
      const std::size_t end = replacements_.find('\0', begin);
      std::string_view view(replacements_);
      return view.substr(begin, (end == std::string::npos ? replacements_.size() : end) - begin);
    }
  }
  return std::nullopt;
}

std::string PrecompiledCharsMap::normalize(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  for (std::string_view grapheme : unicode::graphemeClusters(text)) {
    if (grapheme.size() < 6) {
      if (auto replacement = transform(grapheme)) {
        out.append(*replacement);
        continue;
      }
    }
    for (std::size_t at = 0; at < grapheme.size();) {
      const std::size_t start = at;
      text::next(grapheme, at);
      const std::string_view scalar = grapheme.substr(start, at - start);
      if (auto replacement = transform(scalar)) {
        out.append(*replacement);
      } else {
        out.append(scalar);
      }
    }
  }
  return out;
}

}  // namespace tokenizers
