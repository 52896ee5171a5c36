/*
 * Remembers the ids a word was split into, so that a repeated word skips the model's search. The
 * word's hash picks one of several shards, each with its own mutex and map, so threads working on
 * different shards do not wait for each other. A caller tries lookup first and calls insert after
 * computing a miss; nothing is ever evicted.
 */
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tokenizers/Vocab.h"

namespace tokenizers {

// Token ids of recently seen words, shared by every encode call. Bounded: once a shard is full it
// takes no new words. Thread-safe.
class WordCache {
 public:
  static constexpr std::size_t kMaxWordBytes = 256;

  // Appends the ids to `out` while the lock is held, so no reference into the map escapes. A miss
  // leaves `out` untouched.
  bool lookup(std::string_view word, std::vector<TokenId>& out) const {
    Shard& shard = shardOf(word);
    std::lock_guard lock(shard.mutex);
    auto it = shard.entries.find(word);
    if (it == shard.entries.end()) return false;
    out.insert(out.end(), it->second.begin(), it->second.end());
    return true;
  }

  // Overlong words and full shards are skipped silently, so callers must not expect a later hit.
  // If two threads miss the same word, the second emplace keeps the first entry.
  void insert(std::string_view word, const TokenId* ids, std::size_t count) const {
    if (word.size() > kMaxWordBytes) return;
    Shard& shard = shardOf(word);
    std::lock_guard lock(shard.mutex);
    if (shard.entries.size() >= kEntriesPerShard) return;
    shard.entries.emplace(std::string(word), std::vector<TokenId>(ids, ids + count));
  }

 private:
  static constexpr std::size_t kShards = 16;
  // At most 16 * 8192 = 131072 words in total.
  static constexpr std::size_t kEntriesPerShard = 8192;
  // The transparent hash lets find take a string_view without building a std::string.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    std::mutex mutex;
    std::unordered_map<std::string, std::vector<TokenId>, Hash, std::equal_to<>> entries;
  };
  Shard& shardOf(std::string_view word) const {
    return shards_[std::hash<std::string_view>{}(word) % kShards];
  }
  // Mutable because the const methods lock the mutexes and insert fills the maps.
  mutable std::array<Shard, kShards> shards_;
};

}  // namespace tokenizers
