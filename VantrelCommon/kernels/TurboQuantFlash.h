#pragma once

// Split-K flash attention over turbo-quant codes: first passes over blocks of tokens (keys as
// codebook codes, raw keys or 8-bit affine codes; with or without a causal bound; one query row
// or NR0 rows sharing each key/value decode), the second pass merging the partial results
// (optionally rotating the output back), the single pass for short contexts, and the choice
// between them. Scores are neither scaled nor masked inside: queries come scaled (and, for
// codebook keys, rotated into the key codec's space).
//
// Layouts: queries qRot float32 [QRows, dim] (row = (batch * heads + head) * L + position);
// codes uint32 [KVRows, S, PW], norms float32 [KVRows, S], raw keys [KVRows, S, dim],
// affine words uint32 [KVRows, S, dim / 4] with scales and biases [KVRows, S, dim / group],
// S >= tokenCount; query row q reads KV row (q / L) / repeatCount.

#include <mlx/array.h>

#include <optional>
#include <string>

namespace VantrelCommon {

struct TurboFlashPartials {
  mlx::core::array o;  // float32 [QRows * numBlocks, dim], unnormalised
  mlx::core::array m;  // float32 [QRows, numBlocks], running maxima
  mlx::core::array l;  // float32 [QRows, numBlocks], sums of exponentials
};

struct TurboCodes {
  mlx::core::array packed;
  mlx::core::array norms;
  mlx::core::array codebook;
  int bits;
};

// 0 never, 1 whenever eligible, 2 automatic (at most 128 tokens).
enum class TurboFlashSinglePassMode { never = 0, whenEligible = 1, automatic = 2 };

// The kernels one flash call runs, by name, and their block geometry.
struct TurboFlashPlan {
  bool singlePass = false;
  int nr0 = 1;  // rows per SIMD group of pass 1 (1: the plain kernel)
  int blockSize = 0;
  int numBlocks = 0;
  std::string pass1;  // the single-pass kernel when singlePass
  std::string pass2;  // empty when singlePass
};

TurboFlashPlan planTurboFlashAttention(int qRows, int tokenCount, int repeatCount, int keyBits,
                                       int valueBits, int dim, bool rotateBack,
                                       std::optional<int> blockSize, TurboFlashSinglePassMode mode,
                                       std::optional<int> nr0, std::optional<int> nr0Override);
TurboFlashPlan planTurboFlashAttentionCausal(int qRows, int tokenCount, int repeatCount,
                                             int keyBits, int valueBits, int dim, bool rotateBack,
                                             std::optional<int> blockSize,
                                             std::optional<int> nr0Override);

// Decode-time flash attention over codebook keys and values -> float32 [QRows, dim],
// normalised, rotated back when a value rotation is given.
mlx::core::array turboFlashAttention(const mlx::core::array& qRot, const TurboCodes& keys,
                                     const TurboCodes& values, int tokenCount, int repeatCount,
                                     int dim, const std::optional<mlx::core::array>& valRotation,
                                     std::optional<int> blockSize, TurboFlashSinglePassMode mode,
                                     std::optional<int> nr0);

// Chunk of L query positions per head; position l sees tokens 0 .. queryOffset + l.
mlx::core::array turboFlashAttentionCausal(const mlx::core::array& qRot, const TurboCodes& keys,
                                           const TurboCodes& values, int tokenCount,
                                           int repeatCount, int dim, int chunkLen, int queryOffset,
                                           const std::optional<mlx::core::array>& valRotation,
                                           std::optional<int> blockSize);

// Pass 1 over raw keys or 8-bit affine keys (blocks of 64 tokens, one query position).
TurboFlashPartials turboFlashPass1RawKeys(const mlx::core::array& qRot,
                                          const mlx::core::array& rawKeys, const TurboCodes& values,
                                          int tokenCount, int repeatCount, int dim);
TurboFlashPartials turboFlashPass1AffineKeys(const mlx::core::array& qRot,
                                             const mlx::core::array& weights,
                                             const mlx::core::array& scales,
                                             const mlx::core::array& biases, int groupSize,
                                             const TurboCodes& values, int tokenCount,
                                             int repeatCount, int dim);

// Merges pass-1 partials -> float32 [rows, dim]; fused with the rotation when one is given.
mlx::core::array turboFlashPass2(const TurboFlashPartials& partials, int dim, int numBlocks,
                                 int rows, const std::optional<mlx::core::array>& valRotation);

// TURBO_FLASH_NR0 as a power of two of at least 1, read once per process.
std::optional<int> turboFlashNR0Override();
// The reading rule of that variable: optional sign, digits, no overflow, a power of two >= 1.
std::optional<int> parseTurboFlashNR0(const char* text);

}  // namespace VantrelCommon
