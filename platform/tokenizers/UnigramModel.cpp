/*
 * Splits a word into the vocabulary pieces whose scores have the highest sum and turns them into
 * ids. The constructor fills a vocabulary, a byte trie and a score list from the same entries,
 * with an entry's position as its id. For each word, tokenize asks the cache first, then runs
 * bestPath, which walks the trie from each character start, and maps the resulting pieces to ids,
 * falling back to byte tokens or the unknown token. Only the cache changes after construction, and
 * it does its own locking.
 */
#include <algorithm>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "tokenizers/ComponentConfig.h"
#include "tokenizers/Model.h"
#include "tokenizers/Text.h"
#include "tokenizers/TokenizerError.h"
#include "tokenizers/WordCache.h"

namespace tokenizers {
namespace {

// Byte trie over the pieces, for the prefix search of the best-path search.
class PieceTrie {
 public:
  // Node 0 is the root; -1 marks a node where no piece ends.
  PieceTrie() : terminal_(1, -1) {}

  // Nodes are numbered by their place in terminal_, so a new edge must take the current size
  // before the push_back that creates its node. A piece listed twice keeps its first id here, and
  // so the first entry's score counts in the path search.
  void insert(std::string_view piece, TokenId id) {
    std::uint32_t node = 0;
    for (char b : piece) {
      const std::uint64_t key = edgeKey(node, b);
      auto it = edges_.find(key);
      if (it == edges_.end()) {
        it = edges_.emplace(key, static_cast<std::uint32_t>(terminal_.size())).first;
        terminal_.push_back(-1);
      }
      node = it->second;
    }
    if (terminal_[node] < 0) terminal_[node] = id;
  }

  // Calls `visit(length, id)` for each piece that starts `text`, shortest first.
  template <typename Visit>
  void prefixes(std::string_view text, Visit visit) const {
    std::uint32_t node = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      auto it = edges_.find(edgeKey(node, text[i]));
      if (it == edges_.end()) return;
      node = it->second;
      // Tested only after a step along an edge, so an empty piece is never reported and the length
      // is at least 1.
      if (terminal_[node] >= 0) visit(i + 1, terminal_[node]);
    }
  }

 private:
  // Packs parent node and byte into one key: node 1 with 'a' (0x61) gives 0x161. The cast to
  // unsigned char matters, because a negative char would sign-extend and overwrite the node bits.
  static std::uint64_t edgeKey(std::uint32_t node, char b) {
    return (static_cast<std::uint64_t>(node) << 8) | static_cast<unsigned char>(b);
  }
  std::unordered_map<std::uint64_t, std::uint32_t> edges_;
  std::vector<TokenId> terminal_;
};

class Unigram final : public Model {
 public:
  explicit Unigram(const nlohmann::json& c) {
    const auto& vocab = config::require(c, "vocab", "Unigram model");
    if (!vocab.is_array()) throw TokenizerLoadError("Unigram vocab is not a list");
    // Ids count up from 0, so this bound keeps them all in the range Vocab::add accepts.
    if (vocab.size() > static_cast<std::size_t>(Vocab::kMaxId)) {
      throw TokenizerLoadError("Unigram vocab is too large");
    }
    scores_.reserve(vocab.size());
    minScore_ = std::numeric_limits<double>::max();
    TokenId id = 0;
    for (const auto& entry : vocab) {
      if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() ||
          !entry[1].is_number()) {
        throw TokenizerLoadError("Unigram vocab entry " + std::to_string(id) +
                                 " is not [piece, score]");
      }
      const std::string piece = entry[0].get<std::string>();
      const double score = entry[1].get<double>();
      vocab_.add(piece, id);
      trie_.insert(piece, id);
      scores_.push_back(score);
      minScore_ = std::min(minScore_, score);
      ++id;
    }
    // Read after the vocabulary because the id is checked against the number of scores. Negative
    // and fractional values are rejected; a missing or null unk_id leaves the model without an
    // unknown token.
    if (auto it = c.find("unk_id"); it != c.end() && !it->is_null()) {
      if (!it->is_number_unsigned() || it->get<std::size_t>() >= scores_.size()) {
        throw TokenizerLoadError("Unigram unk_id is not an id of the vocabulary");
      }
      unk_ = it->get<TokenId>();
    }
    byteFallback_ = config::boolOr(c, "byte_fallback", false);
  }

  // Appends to `out` without clearing it. If a character has no piece and there is no unknown
  // token, it throws before anything is cached.
  void tokenize(std::string_view word, std::vector<TokenId>& out) const override {
    if (word.empty()) return;
    if (cache_.lookup(word, out)) return;
    // `out` may already hold ids of earlier words; only those from `mark` on belong to this word
    // and go into the cache.
    const std::size_t mark = out.size();
    for (std::string_view piece : bestPath(word)) {
      if (auto id = vocab_.find(piece)) {
        out.push_back(*id);
        continue;
      }
      // All or nothing: the byte tokens are used only if every byte of the piece has one. For "é"
      // these are <0xC3> and <0xA9>; if either is missing, the whole piece becomes one unknown
      // token.
      if (byteFallback_) {
        std::vector<TokenId> bytes;
        char name[8];
        for (char b : piece) {
          std::snprintf(name, sizeof name, "<0x%02X>", static_cast<unsigned char>(b));
          if (auto byteId = vocab_.find(name)) {
            bytes.push_back(*byteId);
          } else {
            break;
          }
        }
        if (bytes.size() == piece.size()) {
          out.insert(out.end(), bytes.begin(), bytes.end());
          continue;
        }
      }
      if (!unk_) throw TokenizerError("Unigram error: the vocabulary has no unknown token");
      out.push_back(*unk_);
    }
    cache_.insert(word, out.data() + mark, out.size() - mark);
  }

 private:
  // Viterbi search over the pieces; runs of unknown characters come back fused.
  std::vector<std::string_view> bestPath(std::string_view s) const {
    struct Node {
      TokenId id = -1;
      double score = 0;
      std::int64_t startsAt = -1;
    };
    constexpr double kUnknownPenalty = 10.0;
    // Ranks an unknown character below every piece: with a lowest score of -12.5 it costs -22.5.
    const double unkScore = minScore_ - kUnknownPenalty;
    // best[i] describes the best way found to cover the first i bytes, and startsAt is where its
    // last piece begins; -1 means not reached yet. With a = -1, b = -1 and ab = -1.5, best[2] is
    // first set to "ab" at -1.5, and "a" + "b" at -2 does not replace it.
    std::vector<Node> best(s.size() + 1);
    for (std::size_t start = 0; start < s.size();) {
      const double here = best[start].score;
      std::size_t charLength = text::scalarLength(static_cast<unsigned char>(s[start]));
      // A character cut off at the end of the word is clamped to the bytes left, so the index
      // stays inside `best`.
      if (start + charLength > s.size()) charLength = s.size() - start;
      bool coversChar = false;
      trie_.prefixes(s.substr(start), [&](std::size_t length, TokenId id) {
        Node& target = best[start + length];
        const double candidate = scores_[id] + here;
        // On equal scores the path found first stays, which is the one whose last piece starts
        // earlier.
        if (target.startsAt < 0 || candidate > target.score) {
          target = {id, candidate, static_cast<std::int64_t>(start)};
        }
        if (length == charLength) coversChar = true;
      });
      // Without a piece for exactly this character, an unknown step bridges it. This guarantees
      // that the next character start is reached, so each `here` is a real score and the walk back
      // finds no gap.
      if (!coversChar) {
        if (!unk_) throw TokenizerError("Unigram error: the vocabulary has no unknown token");
        Node& target = best[start + charLength];
        const double candidate = unkScore + here;
        if (target.startsAt < 0 || candidate > target.score) {
          target = {*unk_, candidate, static_cast<std::int64_t>(start)};
        }
      }
      start += charLength;
    }
    std::vector<std::string_view> pieces;
    std::size_t unkEnd = 0;
    bool inUnk = false;
    // Walks back from the end, so pieces come out last first. A run of unknown steps is held open
    // until a known piece or the start of the word closes it: for "abXYc" with X and Y unknown,
    // the pushes are "c", "XY", "b", "a".
    for (std::size_t end = s.size(); end > 0;) {
      const Node& node = best[end];
      const auto start = static_cast<std::size_t>(node.startsAt);
      if (unk_ && node.id == *unk_) {
        if (!inUnk) unkEnd = end;
        inUnk = true;
      } else {
        if (inUnk) pieces.push_back(s.substr(end, unkEnd - end));
        inUnk = false;
        pieces.push_back(s.substr(start, end - start));
      }
      end = start;
    }
    if (inUnk) pieces.push_back(s.substr(0, unkEnd));
    std::reverse(pieces.begin(), pieces.end());
    return pieces;
  }

  PieceTrie trie_;
  std::vector<double> scores_;
  double minScore_ = 0;
  std::optional<TokenId> unk_;
  bool byteFallback_ = false;
  WordCache cache_;
};

}  // namespace

std::unique_ptr<Model> makeUnigramModel(const nlohmann::json& c) {
  return std::make_unique<Unigram>(c);
}

}  // namespace tokenizers
