#pragma once

// How attention is split over the worker team: every group of query rows sharing a key/value
// head, cut into runs of rows and, when that leaves threads idle (decoding has a few rows per
// group), into ranges of keys merged after. Called from inside kernel evaluation, on the
// stream's thread.

#include <array>
#include <cstddef>
#include <cstdint>

#include "cpu-kernels/KernelTable.h"

namespace cpu_kernels {

// An operand [B, H, L or S, D] of attention: its data and its element strides.
struct AttentionOperand {
  const char* data;
  const std::int64_t* strides;  // 4 of them
};

// args carries the types, L, S, D, Dv, scale and causality; q [B, Hq, L, D], k [B, Hkv, S, D],
// v [B, Hkv, S, Dv]; out [B, Hq, L, Dv] row contiguous; mask (or null) with its strides
// broadcast to [B, Hq, L, S]; sinks (or null) [Hq] float32.
void attendAll(const KernelTable& table, AttentionGroup args, AttentionOperand q,
               AttentionOperand k, AttentionOperand v, const char* mask,
               const std::array<std::int64_t, 4>& maskStrides, void* out, int B, int Hq, int Hkv,
               std::size_t qBytes, std::size_t kvBytes, std::size_t outBytes, std::size_t maskBytes,
               const float* sinks);

}  // namespace cpu_kernels
