/*
 * Splits words into token ids by byte-pair merging. Construction loads the vocabulary first, then
 * the options, then the merge list, because merges are resolved to ids through the vocabulary and
 * the subword prefix. Tokenizing tries the word cache, and on a miss turns the word's characters
 * into a linked list of symbols. A priority queue then names the next pair to join, and the hash
 * table of merges tells what each pair becomes. The result is appended to the caller's vector and
 * cached.
 */
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <queue>
#include <vector>

#include "runtime/ThreadPool.h"
#include "tokenizers/ComponentConfig.h"
#include "tokenizers/Model.h"
#include "tokenizers/Text.h"
#include "tokenizers/TokenizerError.h"
#include "tokenizers/WordCache.h"

namespace tokenizers {
namespace {

// Merges a thread looks up at least: fewer are not worth the hand-over.
constexpr std::size_t kMergeLookupChunk = 8192;

// (left id, right id) -> (rank, merged id), open addressing with linear probing.
class MergeTable {
 public:
  struct Entry {
    std::uint64_t key = kEmpty;
    TokenId rank = 0;
    TokenId merged = 0;
  };

  // Drops any content and must run before the first insert or find, which index slots_ unchecked.
  // The capacity is a power of two, so mask_ can wrap indices, and at least twice the count: 10
  // merges give 32 slots and mask 31.
  void reserve(std::size_t count) {
    std::size_t capacity = 16;
    while (capacity < count * 2) capacity <<= 1;
    slots_.assign(capacity, Entry{});
    mask_ = capacity - 1;
  }

  // A pair listed again takes the later rank, as the reference's merge map does.
  void insert(TokenId left, TokenId right, TokenId rank, TokenId merged) {
    const std::uint64_t key = pack(left, right);
    // The probe has no bound of its own; it ends because reserve leaves at least half of the slots
    // free.
    for (std::size_t i = slot(key);; i = (i + 1) & mask_) {
      if (slots_[i].key == kEmpty || slots_[i].key == key) {
        slots_[i] = {key, rank, merged};
        return;
      }
    }
  }

  const Entry* find(TokenId left, TokenId right) const {
    const std::uint64_t key = pack(left, right);
    for (std::size_t i = slot(key);; i = (i + 1) & mask_) {
      if (slots_[i].key == key) return &slots_[i];
      if (slots_[i].key == kEmpty) return nullptr;
    }
  }

 private:
  // Token ids are not negative, so no real pair packs to all ones.
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  static std::uint64_t pack(TokenId left, TokenId right) {
    // The casts to 32 bits keep a sign from spreading into the other half. The pair (1, 2) packs
    // to 0x0000000100000002.
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(left)) << 32) |
           static_cast<std::uint32_t>(right);
  }
  std::size_t slot(std::uint64_t key) const {
    // The low bits of the product depend on nothing but the low bits of the key, so the shift
    // brings higher ones under the mask.
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & mask_;
  }
  std::vector<Entry> slots_;
  std::size_t mask_ = 0;
};

class Bpe final : public Model {
 public:
  explicit Bpe(const nlohmann::json& c) {
    loadVocabObject(config::require(c, "vocab", "BPE model"), vocab_, "BPE");
    // Without a string here unk_ stays unset, and mergeWord drops the characters it cannot map.
    if (auto it = c.find("unk_token"); it != c.end() && it->is_string()) {
      const std::string unk = it->get<std::string>();
      unk_ = vocab_.find(unk);
      if (!unk_) {
        throw TokenizerLoadError("BPE unknown token \"" + unk + "\" is not in the vocabulary");
      }
    }
    prefix_ = config::stringOr(c, "continuing_subword_prefix", "");
    suffix_ = config::stringOr(c, "end_of_word_suffix", "");
    fuseUnk_ = config::boolOr(c, "fuse_unk", false);
    byteFallback_ = config::boolOr(c, "byte_fallback", false);
    ignoreMerges_ = config::boolOr(c, "ignore_merges", false);
    if (byteFallback_) {
      for (int b = 0; b < 256; ++b) {
        char name[8];
        // Byte 10 is looked up as "<0x0A>". A byte without such a token keeps an empty entry,
        // which mergeWord checks before falling back.
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        byteIds_[b] = vocab_.find(name);
      }
    }
    loadMerges(config::require(c, "merges", "BPE model"));
  }

  void tokenize(std::string_view word, std::vector<TokenId>& out) const override {
    if (word.empty()) return;
    // This option puts a whole-word match first; a word that is not itself a token still goes
    // through the merges.
    if (ignoreMerges_) {
      if (auto id = vocab_.find(word)) {
        out.push_back(*id);
        return;
      }
    }
    if (cache_.lookup(word, out)) return;
    // out may already hold the ids of earlier words, so the cache gets just those added from here
    // on.
    const std::size_t mark = out.size();
    mergeWord(word, out);
    cache_.insert(word, out.data() + mark, out.size() - mark);
  }

 private:
  // A node of a doubly linked list kept in a vector, with indices as links and -1 at both ends.
  // Merged-away symbols are flagged rather than erased, so the positions held in the queue stay
  // valid.
  struct Symbol {
    TokenId id;
    std::int32_t prev;
    std::int32_t next;
    bool removed;
  };
  // A proposed merge of the symbol at pos with its successor. It may be out of date by the time it
  // is popped.
  struct Candidate {
    TokenId rank;
    std::int32_t pos;
    TokenId merged;
    // std::priority_queue pops the greatest element, so the comparison is reversed: rank 3 at
    // position 5 comes out before rank 7 at position 0.
    bool operator<(const Candidate& other) const {
      // Lowest rank first, then leftmost.
      if (rank != other.rank) return rank > other.rank;
      return pos > other.pos;
    }
  };

  struct MergeIds {
    TokenId left = 0, right = 0, merged = 0;
  };

  // The ids of a merge's two parts and of the token they make. Reads the vocabulary only.
  MergeIds mergeIds(const nlohmann::json& merge, TokenId rank, std::string& left,
                    std::string& right) const {
    if (merge.is_string()) {
      const auto& line = merge.get_ref<const std::string&>();
      const auto space = line.find(' ');
      // Exactly one space is accepted, since "a b c" would not tell where the left part ends.
      // Messages count merges from 1, ranks from 0.
      if (space == std::string::npos || line.find(' ', space + 1) != std::string::npos) {
        throw TokenizerLoadError("BPE merge " + std::to_string(rank + 1) +
                                 " is not two tokens separated by one space");
      }
      left = line.substr(0, space);
      right = line.substr(space + 1);
    } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() &&
               merge[1].is_string()) {
      left = merge[0].get<std::string>();
      right = merge[1].get<std::string>();
    } else {
      throw TokenizerLoadError("BPE merge " + std::to_string(rank + 1) + " is malformed");
    }
    auto leftId = vocab_.find(left);
    auto rightId = vocab_.find(right);
    // The right part's continuing-subword prefix is not part of the merged token.
    const std::string joined =
        left + (right.starts_with(prefix_) ? right.substr(prefix_.size()) : right);
    // With the prefix "##", the parts "un" and "##do" are looked up as "undo".
    auto mergedId = vocab_.find(joined);
    if (!leftId || !rightId || !mergedId) {
      throw TokenizerLoadError("BPE merge " + std::to_string(rank + 1) + " (\"" + left + "\", \"" +
                               right + "\") uses a token outside the vocabulary");
    }
    return {*leftId, *rightId, *mergedId};
  }

  // The lookups of a long list (half a million merges take most of a large tokenizer's load,
  // each a few misses in the vocabulary's table) run in chunks on the shared pool; the merges are
  // then added in rank order, and a bad one fails the load with the error of the first, as one
  // pass in order would (the pool rethrows the lowest chunk's).
  void loadMerges(const nlohmann::json& merges) {
    if (!merges.is_array()) throw TokenizerLoadError("BPE merges are not a list");
    const std::size_t count = merges.size();
    // Sized up front so that each chunk writes its own elements and the threads need no lock.
    std::vector<MergeIds> ids(count);
    runtime::ThreadPool::shared().parallelForChunks(
        0, count,
        [&](std::size_t begin, std::size_t end) {
          std::string left;
          std::string right;
          for (std::size_t i = begin; i < end; ++i)
            ids[i] = mergeIds(merges[i], static_cast<TokenId>(i), left, right);
        },
        kMergeLookupChunk);
    // Insertion stays on one thread and in list order, which is what lets the later of two equal
    // pairs win.
    merges_.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
      merges_.insert(ids[i].left, ids[i].right, static_cast<TokenId>(i), ids[i].merged);
  }

  void mergeWord(std::string_view word, std::vector<TokenId>& out) const {
    std::vector<Symbol> symbols;
    symbols.reserve(word.size());
    TokenId pendingUnk = -1;  // a run of unknown characters not yet added
    auto add = [&](TokenId id) {
      const auto index = static_cast<std::int32_t>(symbols.size());
      // The links assume a successor; the last symbol is corrected once all are added.
      symbols.push_back({id, index - 1, index + 1, false});
    };
    std::string piece;
    for (std::size_t at = 0; at < word.size();) {
      const std::size_t start = at;
      at += text::scalarLength(static_cast<unsigned char>(word[at]));
      // A character cut off at the end of the word may announce more bytes than are left.
      if (at > word.size()) at = word.size();
      piece.clear();
      // With prefix "##" and suffix "</w>", the word "abc" is looked up as "a", "##b" and
      // "##c</w>".
      if (start > 0) piece.append(prefix_);
      piece.append(word.substr(start, at - start));
      if (at == word.size()) piece.append(suffix_);
      if (auto id = vocab_.find(piece)) {
        if (pendingUnk >= 0) {
          add(pendingUnk);
          pendingUnk = -1;
        }
        add(*id);
        continue;
      }
      if (byteFallback_) {
        // All or nothing: one byte without an id, prefix and suffix bytes included, sends the
        // whole piece on to the unknown token.
        bool all = true;
        for (char b : piece) all = all && byteIds_[static_cast<unsigned char>(b)].has_value();
        if (all) {
          for (char b : piece) add(*byteIds_[static_cast<unsigned char>(b)]);
          continue;
        }
      }
      if (unk_) {
        // Two unknown characters in a row give two ids here: the second adds the first's, and its
        // own is added later. With fuseUnk_ the run stays one pending id.
        if (pendingUnk >= 0 && !fuseUnk_) add(pendingUnk);
        pendingUnk = *unk_;
      }
    }
    if (pendingUnk >= 0) add(pendingUnk);
    // Reached when nothing could be mapped and there is no unknown token; back() below needs an
    // element.
    if (symbols.empty()) return;
    symbols.back().next = -1;

    std::vector<Candidate> heap;
    heap.reserve(symbols.size());
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      if (const auto* m = merges_.find(symbols[i].id, symbols[i + 1].id)) {
        heap.push_back({m->rank, static_cast<std::int32_t>(i), m->merged});
      }
    }
    std::priority_queue<Candidate> queue(std::less<Candidate>{}, std::move(heap));
    // With (l, o) at rank 0 and (lo, w) at rank 1, "low" first joins symbols 0 and 1 into "lo",
    // then queues and joins "lo" with "w", leaving one symbol.
    while (!queue.empty()) {
      const Candidate top = queue.top();
      queue.pop();
      Symbol& current = symbols[top.pos];
      if (current.removed || current.next < 0) continue;
      Symbol& right = symbols[current.next];
      const auto* m = merges_.find(current.id, right.id);
      // Earlier merges may have changed either side of this pair. Old candidates are not removed
      // from the queue, so the merge goes ahead just when the present pair still makes the same
      // token.
      if (m == nullptr || m->merged != top.merged) continue;
      current.id = top.merged;
      // The left symbol takes the merged id in place and the right one is unlinked, so vector
      // order remains word order.
      right.removed = true;
      current.next = right.next;
      if (current.next >= 0) symbols[current.next].prev = top.pos;
      // The new id forms new pairs with both neighbours, and neither pair has been queued yet.
      if (current.prev >= 0) {
        if (const auto* p = merges_.find(symbols[current.prev].id, current.id)) {
          queue.push({p->rank, current.prev, p->merged});
        }
      }
      if (current.next >= 0) {
        if (const auto* n = merges_.find(current.id, symbols[current.next].id)) {
          queue.push({n->rank, top.pos, n->merged});
        }
      }
    }
    for (const Symbol& s : symbols) {
      if (!s.removed) out.push_back(s.id);
    }
  }

  MergeTable merges_;
  std::optional<TokenId> unk_;
  std::string prefix_;
  std::string suffix_;
  bool fuseUnk_ = false;
  bool byteFallback_ = false;
  bool ignoreMerges_ = false;
  std::optional<TokenId> byteIds_[256];
  WordCache cache_;
};

}  // namespace

std::unique_ptr<Model> makeBpeModel(const nlohmann::json& c) {
  return std::make_unique<Bpe>(c);
}

}  // namespace tokenizers
