#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tokenizers {

// SentencePiece's precompiled normalization map: a double-array trie (darts-clone layout) over
// UTF-8 keys whose values index NUL-terminated replacement texts. Immutable; thread-safe.
class PrecompiledCharsMap {
 public:
  // `blob`: u32 little-endian trie size in bytes, the trie's u32 units, then the replacement
  // texts. Throws TokenizerLoadError for a blob that does not have this shape.
  explicit PrecompiledCharsMap(std::string_view blob);

  // The replacement of the shortest key that starts `chunk`, as SentencePiece looks it up.
  std::optional<std::string_view> transform(std::string_view chunk) const;

  // Each character (grapheme cluster shorter than six bytes) replaced whole when it has an
  // entry; otherwise each of its scalars replaced by its own entry or kept.
  std::string normalize(std::string_view text) const;

 private:
  std::vector<std::uint32_t> units_;
  std::string replacements_;
};

// Standard base64 (padding optional); throws TokenizerLoadError for other characters.
std::string decodeBase64(std::string_view text);

}  // namespace tokenizers
