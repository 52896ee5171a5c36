// The kernels for AVX-512 (F, BW, DQ, VL with FMA and F16C); built with those flags alone, and
// called only after the CPU and the operating system were found to support them.

#include <immintrin.h>

#include <cstdint>

#include "cpu-kernels/KernelTable.h"

#define CPU_KERNELS_TILE_ROWS 14

namespace cpu_kernels::avx512 {
namespace {
// clang-format off
#include "cpu-kernels/isa/SimdAvx512.inc"
using Simd = SimdAvx512;
#include "cpu-kernels/isa/KernelBodies.inc"
// clang-format on
}  // namespace

extern const KernelTable table = makeTable("avx512");

}  // namespace cpu_kernels::avx512
