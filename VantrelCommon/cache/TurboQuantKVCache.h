#pragma once

// The turbo-quant per-layer cache. It takes positions in raw, in growing buffers like the
// plain cache, until its first compressed attention; that compresses the history (values as
// codebook codes; keys raw, 8-bit affine or codebook codes by the key precision) and from then
// on every new position is appended compressed and attention runs over the packed codes
// without expanding them.

#include <mlx/array.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VantrelCommon/cache/CompressedKVCache.h"
#include "VantrelCommon/cache/MSECodec.h"

namespace VantrelCommon {

class TurboQuantKVCache : public TurboQuantKVCacheInterface {
 public:
  // keyBits 0: raw keys; 8: 8-bit affine keys (group keyGroupSize); otherwise codebook keys.
  TurboQuantKVCache(int bits, std::optional<int> keyBits, std::optional<int> valueBits,
                    uint64_t seed, int keyGroupSize);

  int bits() const { return bits_; }
  int keyBits() const { return keyBits_; }
  int valueBits() const { return valueBits_; }
  uint64_t seed() const { return seed_; }
  int keyGroupSize() const { return keyGroupSize_; }
  int rawAllocSteps() const { return rawAllocSteps_; }
  int compressedAllocSteps() const { return compressedAllocSteps_; }
  const std::optional<mlx::core::array>& keyCalibScale() const { return keyCalibScale_; }
  bool isCompressed() const override { return isCompressed_; }
  // Bytes of every buffer held, spare capacity included.
  int64_t memoryBytes() const;

  // Raw append; returns the whole raw history (before compression). Appends throw KVCacheError
  // when the new positions' batch, heads or widths differ from the history's.
  std::pair<mlx::core::array, mlx::core::array> update(const mlx::core::array& keys,
                                                       const mlx::core::array& values) override;
  void compressRawCache();
  void appendCompressed(const mlx::core::array& keys, const mlx::core::array& values);
  mlx::core::array compressedAttention(const mlx::core::array& queries,
                                       const mlx::core::array& keys, const mlx::core::array& values,
                                       float scale, const AttentionMaskMode& mask) override;

  std::vector<mlx::core::array> state() const override;
  void setState(std::vector<mlx::core::array> state) override;
  std::vector<std::string> metaState() const override;
  void setMetaState(std::vector<std::string> metaState) override;
  bool isTrimmable() const override { return true; }
  int trim(int n) override;
  // Every buffer and counter; the codecs are shared.
  KVCachePtr copy() const override;

 private:
  bool codebookKeys() const { return !rawKeyMode_ && !affineKeyMode_; }
  // Batch, heads and widths of new positions must be those of a (restored) history; throws
  // KVCacheError otherwise.
  void checkIncoming(const mlx::core::array& keys, const mlx::core::array& values) const;
  // Every array the cache may hold.
  template <class Self>
  static auto bufferList(Self& self) {
    return std::array{&self.rawKeys_,      &self.rawValues_,    &self.affKeyW_,
                      &self.affKeyScales_, &self.affKeyBiases_, &self.keyPackedMSE_,
                      &self.keyNorms_,     &self.valPackedMSE_, &self.valNorms_,
                      &self.keyCalibScale_};
  }
  void ensureCodecs(int headDim);
  void ensureAffineKeyGroupSize(int headDim);
  void compressPrefix(const mlx::core::array& keys, const mlx::core::array& values, int headDim);
  std::pair<mlx::core::array, mlx::core::array> encodeKeys(const mlx::core::array& keys) const;
  std::pair<mlx::core::array, mlx::core::array> encodeValues(const mlx::core::array& values) const;

  int bits_;
  int keyBits_;
  int valueBits_;
  uint64_t seed_;
  bool affineKeyMode_;
  int keyGroupSize_;
  std::optional<mlx::core::array> affKeyW_;
  std::optional<mlx::core::array> affKeyScales_;
  std::optional<mlx::core::array> affKeyBiases_;
  bool rawKeyMode_;
  std::shared_ptr<const MSECodec> keyMSECodec_;
  std::shared_ptr<const MSECodec> valueMSECodec_;
  std::optional<mlx::core::array> rawKeys_;
  std::optional<mlx::core::array> rawValues_;
  int rawAllocSteps_ = 0;
  std::optional<mlx::core::array> keyPackedMSE_;
  std::optional<mlx::core::array> keyNorms_;
  std::optional<mlx::core::array> valPackedMSE_;
  std::optional<mlx::core::array> valNorms_;
  int compressedAllocSteps_ = 0;
  std::optional<mlx::core::array> keyCalibScale_;
  bool isCompressed_ = false;
  int step_ = 256;
};

}  // namespace VantrelCommon
