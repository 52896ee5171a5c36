#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tokenizers/Vocab.h"

namespace tokenizers {

class Normalizer;

// A token of tokenizer.json's "added_tokens": matched in the text before the model runs.
struct AddedToken {
  TokenId id = 0;
  std::string content;
  bool special = false;
  bool lstrip = false;      // takes the whitespace before it
  bool rstrip = false;      // takes the whitespace after it
  bool normalized = false;  // matched in the normalized text rather than the raw text
  bool singleWord = false;  // matched only where it is not part of a longer word
};

// A piece of the input: either an added token or text for the model.
struct TextPiece {
  std::string text;
  std::optional<TokenId> token;
  bool atStart = false;
};

// The added tokens and their matching. Immutable after construction; thread-safe.
class AddedVocabulary {
 public:
  AddedVocabulary() = default;
  // `normalizer` (may be null) gives the patterns of the normalized tokens.
  AddedVocabulary(std::vector<AddedToken> tokens, const Normalizer* normalizer);

  static std::vector<AddedToken> parse(const nlohmann::json& addedTokens);

  // Splits the raw text on the raw tokens, normalizes the rest and splits it on the normalized
  // tokens, as the reference's extract_and_normalize does. Empty text pieces are dropped.
  std::vector<TextPiece> extractAndNormalize(std::string_view text,
                                             const Normalizer* normalizer) const;

  std::optional<TokenId> find(std::string_view content) const;
  const AddedToken* token(TokenId id) const;
  bool isSpecial(TokenId id) const { return specialIds_.contains(id); }
  const std::vector<AddedToken>& tokens() const { return tokens_; }

 private:
  // Leftmost-longest matcher over a set of patterns (a byte trie).
  class Matcher {
   public:
    void add(std::string_view pattern, std::size_t tokenIndex);
    // The longest pattern starting at `at`: (length, token index).
    std::optional<std::pair<std::size_t, std::size_t>> longestAt(std::string_view text,
                                                                 std::size_t at) const;
    bool empty() const { return terminal_.size() <= 1; }

   private:
    std::unordered_map<std::uint64_t, std::uint32_t> edges_;
    std::vector<std::int64_t> terminal_ = {-1};
    bool firstByte_[256] = {};
  };

  void split(const TextPiece& piece, const Matcher& matcher, std::vector<TextPiece>& out) const;

  std::vector<AddedToken> tokens_;
  std::unordered_map<TokenId, std::size_t> byId_;
  std::unordered_map<std::string, TokenId> byContent_;
  std::unordered_set<TokenId> specialIds_;
  Matcher raw_;
  Matcher normalized_;
};

}  // namespace tokenizers
