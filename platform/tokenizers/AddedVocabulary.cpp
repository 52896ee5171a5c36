/*
 * Finds added tokens in input text and cuts the text into pieces that are either such a token or
 * text for the model. parse reads the tokens from JSON, and the constructor indexes them and puts
 * each into one of two byte tries, for matching in raw or in normalized text. extractAndNormalize
 * splits on the raw trie, normalizes the pieces that are still text and splits those on the
 * normalized trie. The tries and byId_ hold positions in tokens_, so its order must not change
 * after construction.
 */
#include "tokenizers/AddedVocabulary.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "tokenizers/ComponentConfig.h"
#include "tokenizers/Normalizer.h"
#include "tokenizers/Text.h"
#include "tokenizers/TokenizerError.h"

namespace tokenizers {
namespace {

// Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte and decodes from there: for
// the bytes 61 C3 A9 it goes from index 2 to 1. The string must not be empty, or size() - 1 wraps
// around.
char32_t lastScalar(std::string_view s) {
  std::size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return text::next(s, start);
}

}  // namespace

// Nodes are indices into terminal_, with 0 as the root, and an edge's key is the node shifted left
// by 8 bits plus the byte. Adding "ab" to an empty trie stores key 0x61 to node 1 and key 0x162 to
// node 2. An empty pattern, which normalizing may produce, is skipped.
void AddedVocabulary::Matcher::add(std::string_view pattern, std::size_t tokenIndex) {
  if (pattern.empty()) return;
  std::uint32_t node = 0;
  for (char b : pattern) {
    const std::uint64_t key =
        (static_cast<std::uint64_t>(node) << 8) | static_cast<unsigned char>(b);
    auto it = edges_.find(key);
    if (it == edges_.end()) {
      it = edges_.emplace(key, static_cast<std::uint32_t>(terminal_.size())).first;
      terminal_.push_back(-1);
    }
    node = it->second;
  }
  // The first token with a given pattern keeps it, for example when two contents normalize to the
  // same bytes.
  if (terminal_[node] < 0) terminal_[node] = static_cast<std::int64_t>(tokenIndex);
  firstByte_[static_cast<unsigned char>(pattern.front())] = true;
}

// Walks the trie as far as the text has edges and remembers the last node that ended a pattern.
// With "<a>" and "<a>b" added, "<a>bc" gives length 4. The position must be inside the text, since
// its byte is read at once.
std::optional<std::pair<std::size_t, std::size_t>> AddedVocabulary::Matcher::longestAt(
    std::string_view text, std::size_t at) const {
  if (!firstByte_[static_cast<unsigned char>(text[at])]) return std::nullopt;
  std::optional<std::pair<std::size_t, std::size_t>> best;
  std::uint32_t node = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    const std::uint64_t key =
        (static_cast<std::uint64_t>(node) << 8) | static_cast<unsigned char>(text[i]);
    auto it = edges_.find(key);
    if (it == edges_.end()) break;
    node = it->second;
    if (terminal_[node] >= 0) best = {{i + 1 - at, static_cast<std::size_t>(terminal_[node])}};
  }
  return best;
}

std::vector<AddedToken> AddedVocabulary::parse(const nlohmann::json& list) {
  std::vector<AddedToken> tokens;
  if (list.is_null()) return tokens;
  if (!list.is_array()) throw TokenizerLoadError("tokenizer.json added_tokens is not a list");
  for (const auto& entry : list) {
    if (!entry.is_object()) throw TokenizerLoadError("An added token is not an object");
    AddedToken token;
    token.id = config::tokenId(config::require(entry, "id", "An added token"), "An added token id");
    token.content = config::stringOr(entry, "content", "");
    if (token.content.empty()) throw TokenizerLoadError("An added token has no content");
    token.special = config::boolOr(entry, "special", false);
    token.lstrip = config::boolOr(entry, "lstrip", false);
    token.rstrip = config::boolOr(entry, "rstrip", false);
    // Without its own setting, a special token is matched in the raw text and any other in the
    // normalized text, so special has to be read first.
    token.normalized = config::boolOr(entry, "normalized", !token.special);
    token.singleWord = config::boolOr(entry, "single_word", false);
    tokens.push_back(std::move(token));
  }
  return tokens;
}

AddedVocabulary::AddedVocabulary(std::vector<AddedToken> tokens, const Normalizer* normalizer)
    : tokens_(std::move(tokens)) {
  for (std::size_t i = 0; i < tokens_.size(); ++i) {
    const AddedToken& t = tokens_[i];
    // For a repeated id or content the later entry wins in these maps, while the matcher keeps the
    // earlier one.
    byId_.insert_or_assign(t.id, i);
    byContent_.insert_or_assign(t.content, t.id);
    if (t.special) specialIds_.insert(t.id);
    if (t.normalized) {
      std::string pattern = t.content;
      // The text is normalized before it meets these patterns, so they must go through the same
      // normalizer: if it lowercases, "Foo" is found as "foo".
      if (normalizer != nullptr) normalizer->normalize(pattern);
      normalized_.add(pattern, i);
    } else {
      raw_.add(t.content, i);
    }
  }
}

std::optional<TokenId> AddedVocabulary::find(std::string_view content) const {
  auto it = byContent_.find(std::string(content));
  if (it == byContent_.end()) return std::nullopt;
  return it->second;
}

// The pointer refers into tokens_ and is valid as long as this object lives. An unknown id gives
// null.
const AddedToken* AddedVocabulary::token(TokenId id) const {
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : &tokens_[it->second];
}

void AddedVocabulary::split(const TextPiece& piece, const Matcher& matcher,
                            std::vector<TextPiece>& out) const {
  const std::string_view s = piece.text;
  if (matcher.empty()) {
    out.push_back(piece);
    return;
  }
  // Everything before emitted is already in out. It can run ahead of the scan position when a
  // token takes the whitespace after it.
  std::size_t emitted = 0;
  auto emitText = [&](std::size_t begin, std::size_t end) {
    if (end > begin)
      out.push_back(
          {std::string(s.substr(begin, end - begin)), std::nullopt, piece.atStart && begin == 0});
  };
  for (std::size_t at = 0; at < s.size();) {
    auto match = matcher.longestAt(s, at);
    if (!match) {
      ++at;
      continue;
    }
    const AddedToken& t = tokens_[match->second];
    std::size_t start = at;
    std::size_t stop = at + match->first;
    // A word character on either side rejects the match: "cat" is not taken from "cats". As
    // emitted stays put, the rejected span ends up in the next text piece.
    if (t.singleWord) {
      bool startsWord = start > 0 && text::isWordCharacter(lastScalar(s.substr(0, start)));
      std::size_t next = stop;
      bool endsWord = stop < s.size() && text::isWordCharacter(text::next(s, next));
      // The matcher consumed the span even when it is not taken as a token.
      if (startsWord || endsWord) {
        at = stop;
        continue;
      }
    }
    if (t.lstrip) {
      std::size_t newStart = start;
      while (newStart > 0) {
        std::size_t before = newStart - 1;
        while (before > 0 && (static_cast<unsigned char>(s[before]) & 0xC0) == 0x80) --before;
        std::size_t probe = before;
        if (!text::isWhitespace(text::next(s, probe))) break;
        newStart = before;
      }
      // Whitespace the previous token took must not be output twice. In "<t>  <u>", where the
      // first strips right and the second left, the walk goes back to 3 but emitted is 5, so the
      // second token starts at 5.
      start = std::max(newStart, emitted);
    }
    if (t.rstrip) {
      while (stop < s.size()) {
        std::size_t probe = stop;
        if (!text::isWhitespace(text::next(s, probe))) break;
        stop = probe;
      }
    }
    emitText(emitted, start);
    // The piece's text includes the whitespace taken on either side, not just the token's content.
    out.push_back({std::string(s.substr(start, stop - start)), t.id, false});
    emitted = stop;
    // Moves past the match itself, not past whitespace taken by rstrip, which is scanned again.
    at += match->first;
  }
  emitText(emitted, s.size());
}

std::vector<TextPiece> AddedVocabulary::extractAndNormalize(std::string_view text,
                                                            const Normalizer* normalizer) const {
  std::vector<TextPiece> rawSplit;
  split({std::string(text), std::nullopt, true}, raw_, rawSplit);
  std::vector<TextPiece> out;
  out.reserve(rawSplit.size());
  for (TextPiece& piece : rawSplit) {
    // Tokens found in the raw text skip normalizing and the second split, so their text stays as
    // it was written.
    if (piece.token) {
      out.push_back(std::move(piece));
      continue;
    }
    if (normalizer != nullptr) normalizer->normalize(piece.text);
    if (piece.text.empty()) continue;
    split(piece, normalized_, out);
  }
  return out;
}

}  // namespace tokenizers
