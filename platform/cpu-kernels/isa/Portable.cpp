// The kernels for any x86-64 (or other) CPU: plain C++ on four-lane vectors.

#include <cmath>
#include <cstdint>
#include <cstring>

#include "cpu-kernels/KernelTable.h"

#define CPU_KERNELS_TILE_ROWS 4

namespace cpu_kernels::portable {
namespace {
// clang-format off
#include "cpu-kernels/isa/SimdPortable.inc"
#include "cpu-kernels/isa/KernelBodies.inc"
// clang-format on
}  // namespace

extern const KernelTable table = makeTable("portable");

}  // namespace cpu_kernels::portable
