#pragma once

// Per-layer key/value caches: the protocol every cache implements, the base class with its
// defaults, and the conventions by which a cache saves itself as arrays (`state`) and strings
// (`metaState`). Keys and values are [B, H, S, D] arrays with positions on axis 2. A cache
// belongs to one generation at a time and holds no lock: call it from one thread.
//
// Not here: the concrete caches (one file each), masks (KVCacheMask.h), configuration and plans.

#include <mlx/array.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "VantrelCommon/model/AttentionMaskMode.h"
#include "runtime/Fatal.h"

namespace VantrelCommon {

// Position of a step's first new token for rotary embeddings: one offset for the whole batch,
// or one per sequence.
class RoPEOffset {
 public:
  static RoPEOffset scalar(int offset) { return RoPEOffset(offset); }
  static RoPEOffset batch(mlx::core::array offsets) { return RoPEOffset(std::move(offsets)); }

  bool isScalar() const { return std::holds_alternative<int>(value_); }
  int scalarValue() const { return std::get<int>(value_); }
  const mlx::core::array& batchOffsets() const { return std::get<mlx::core::array>(value_); }

 private:
  explicit RoPEOffset(int offset) : value_(offset) {}
  explicit RoPEOffset(mlx::core::array offsets) : value_(std::move(offsets)) {}

  std::variant<int, mlx::core::array> value_;
};

// Error of cache conversions and of prompt-cache reading; what() is the message.
class KVCacheError : public std::runtime_error {
 public:
  explicit KVCacheError(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
};

class KVCache;
using KVCachePtr = std::shared_ptr<KVCache>;
using KVCacheList = std::vector<KVCachePtr>;

// The per-layer cache protocol. Positions taken in are counted by `offset`; `update` is called
// once per forward step with the step's new keys and values and returns what attention uses.
class KVCache {
 public:
  virtual ~KVCache() = default;

  // Arrays that must be evaluated for the cache to be materialized.
  virtual std::vector<mlx::core::array> innerState() const = 0;

  virtual int offset() const = 0;
  virtual RoPEOffset ropeOffset() const { return RoPEOffset::scalar(offset()); }
  // Capacity in positions; absent for an unbounded cache.
  virtual std::optional<int> maxSize() const = 0;

  virtual std::pair<mlx::core::array, mlx::core::array> update(const mlx::core::array& keys,
                                                               const mlx::core::array& values) = 0;

  virtual std::vector<mlx::core::array> state() const = 0;
  virtual void setState(std::vector<mlx::core::array> state) = 0;
  virtual std::vector<std::string> metaState() const = 0;
  virtual void setMetaState(std::vector<std::string> metaState) = 0;

  virtual bool isTrimmable() const = 0;
  // Whether the cache will still be trimmable after n more positions.
  virtual bool isTrimmableAfter(int n) const {
    (void)n;
    return isTrimmable();
  }
  // Removes up to n of the newest positions; returns how many were removed.
  virtual int trim(int n) = 0;

  // The attention mask for n new positions against this cache, read before the step's update.
  virtual AttentionMaskMode makeMask(int n, std::optional<int> windowSize,
                                     bool returnArray) const = 0;

  virtual KVCachePtr copy() const = 0;

  // Per-sequence lengths of a ragged batch, announced before a forward pass.
  virtual void prepare(const std::optional<std::vector<int>>& lengths) { (void)lengths; }
  virtual void prepareArray(const std::optional<mlx::core::array>& lengths) { (void)lengths; }
  virtual void finalize() {}
};

// Root class of the cache classes: the position counter and every other operation's default
// (nothing saved, not trimmable, unbounded; fatal stops for what a concrete cache must supply).
class BaseKVCache : public KVCache {
 public:
  BaseKVCache() = default;

  int offset() const final { return offset_; }
  void setOffset(int offset) { offset_ = offset; }

  std::vector<mlx::core::array> innerState() const override { return {}; }
  std::optional<int> maxSize() const override { return std::nullopt; }
  std::pair<mlx::core::array, mlx::core::array> update(const mlx::core::array& keys,
                                                       const mlx::core::array& values) override;
  std::vector<mlx::core::array> state() const override { return {}; }
  void setState(std::vector<mlx::core::array> state) override;
  std::vector<std::string> metaState() const override { return {""}; }
  void setMetaState(std::vector<std::string> metaState) override;
  bool isTrimmable() const override { return false; }
  int trim(int n) override {
    (void)n;
    return 0;
  }
  AttentionMaskMode makeMask(int n, std::optional<int> windowSize, bool returnArray) const override;
  KVCachePtr copy() const override;

 protected:
  int offset_ = 0;
};

// All `state` arrays of a list of caches, cache after cache.
std::vector<mlx::core::array> cacheStateArrays(const KVCacheList& caches);

// Positions [start, stop) of a [B, H, S, D] array (axis 2), as a lazy slice.
mlx::core::array positionRange(const mlx::core::array& a, int start, int stop);

// Meta-state text conventions.
std::string metaStateInteger(int64_t value);
std::string metaStateOptionalInteger(std::optional<int64_t> value);  // "None" when absent
std::string metaStateBool(bool value);
// Optional sign, at least one decimal digit and nothing else, within the signed 64-bit range.
std::optional<int64_t> parseMetaStateInteger(const std::string& text);
// The same text rules over the unsigned 64-bit range; "-" only before zeros (giving 0).
std::optional<uint64_t> parseMetaStateUnsigned(const std::string& text);
std::optional<bool> parseMetaStateBool(const std::string& text);

}  // namespace VantrelCommon
