#pragma once

// Which instruction set the kernels run with: the best one that both the CPU and the operating
// system support, found at run time, or a lower one chosen for testing and measuring.

#include <vector>

#include "cpu-kernels/KernelTable.h"

namespace cpu_kernels {

enum class Isa { portable, avx2, avx512, avx512vnni };

// "portable", "avx2", "avx512", "avx512vnni".
const char* isaName(Isa isa);

// AVX-512 needs F, BW, DQ and VL with FMA and F16C, and with VNNI (byte dot products) as well
// it is avx512vnni; AVX2 needs FMA and F16C; and for any of them the operating system must save
// the vector registers.
Isa detectedIsa();
// Every set this machine can run, from portable up to detectedIsa().
std::vector<Isa> usableIsas();

// The set the kernels use; detectedIsa() until setActiveIsa chooses another. May be called
// from any thread.
Isa activeIsa();
// Throws std::invalid_argument for a set this machine cannot run.
void setActiveIsa(Isa isa);

const KernelTable& kernelsFor(Isa isa);
const KernelTable& activeKernels();

}  // namespace cpu_kernels
