#pragma once

// Half-precision copies of float32 scales and biases whose every value half precision holds
// exactly (a model converted from a GGUF file keeps its half-precision scales in float32): the
// quantized products read the copies, the same values in half the bytes. A copy is made once,
// the first time a product reads the arrays, and is kept while their storage lives.

#include <mlx/array.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "cpu-kernels/KernelTable.h"

namespace cpu_kernels {

namespace mx = mlx::core;

class HalfScales {
 public:
  // The process-wide copies. Thread-safe.
  static HalfScales& shared();

  struct Copy {
    const std::uint16_t* scales = nullptr;  // float16, null when some value is not exact
    const std::uint16_t* biases = nullptr;
    std::shared_ptr<const void> owner;  // keeps the copies while the caller reads them
  };
  // The copies of the n contiguous float32 scales and biases of that storage (computed, read
  // from inside a kernel).
  Copy of(const std::shared_ptr<mx::array::Data>& scalesData, const float* scales,
          const std::shared_ptr<mx::array::Data>& biasesData, const float* biases, std::int64_t n,
          const KernelTable& table);

 private:
  HalfScales() = default;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace cpu_kernels
