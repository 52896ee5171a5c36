// The kernels for AVX-512 (F, BW, DQ, VL with FMA and F16C) with VNNI: the AVX-512 kernels, and
// the quantized vector products on the integer route in byte dot products. Built with those
// flags alone, and called only after the CPU and the operating system were found to support
// them.

#include <immintrin.h>

#include <cstdint>

#include "cpu-kernels/KernelTable.h"

#define CPU_KERNELS_TILE_ROWS 14

namespace cpu_kernels::avx512vnni {
namespace {
// clang-format off
#include "cpu-kernels/isa/SimdAvx512.inc"
#include "cpu-kernels/isa/SimdAvx512Vnni.inc"
#include "cpu-kernels/isa/KernelBodies.inc"
// clang-format on
}  // namespace

extern const KernelTable table = makeTable("avx512vnni");

}  // namespace cpu_kernels::avx512vnni
