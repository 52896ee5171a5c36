/*
 * Probes the processor once, keeps the answer for the life of the process, and maps the
 * instruction set in use to its table of kernels. The set in use is one process-wide atomic that
 * starts at the detected set; setActiveIsa replaces it and activeKernels reads it anew at each
 * call. Sets are compared as integers, so the enumerators must stay ordered from least to most
 * capable.
 */
#include "cpu-kernels/Isa.h"

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace cpu_kernels {

namespace {

Isa detect() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return Isa::portable;
  const bool fma = (c >> 12) & 1u;
  const bool osxsave = (c >> 27) & 1u;
  const bool avx = (c >> 28) & 1u;
  const bool f16c = (c >> 29) & 1u;
  // xgetbv below is an illegal instruction unless OSXSAVE is set, so this return has to come
  // first. The leaf 1 bits are extracted above because the leaf 7 query overwrites a to d.
  if (!osxsave || !avx || !fma || !f16c) return Isa::portable;
  std::uint32_t xcr0Low = 0, xcr0High = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
  // The operating system saves the SSE and AVX state, and for AVX-512 the mask and upper
  // register state too.
  if ((xcr0Low & 0x6u) != 0x6u) return Isa::portable;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return Isa::portable;
  const bool avx2 = (b >> 5) & 1u;
  if (!avx2) return Isa::portable;
  const bool avx512 = ((b >> 16) & 1u) && ((b >> 17) & 1u) && ((b >> 30) & 1u) && ((b >> 31) & 1u);
  // With a low word of 0x7 the system saves SSE and AVX state only: the earlier mask passes, but
  // this one gives 0x6 instead of 0xE6, and the answer is avx2.
  if (!avx512 || (xcr0Low & 0xE6u) != 0xE6u) return Isa::avx2;
  const bool vnni = (c >> 11) & 1u;
  return vnni ? Isa::avx512vnni : Isa::avx512;
#else
  return Isa::portable;
#endif
}

std::atomic<int>& active() {
  static std::atomic<int> isa{static_cast<int>(detectedIsa())};
  return isa;
}

}  // namespace

const char* isaName(Isa isa) {
  switch (isa) {
    case Isa::avx512vnni:
      return "avx512vnni";
    case Isa::avx512:
      return "avx512";
    case Isa::avx2:
      return "avx2";
    case Isa::portable:
      break;
  }
  return "portable";
}

Isa detectedIsa() {
  static const Isa isa = detect();
  return isa;
}

std::vector<Isa> usableIsas() {
  std::vector<Isa> out;
  for (Isa isa : {Isa::portable, Isa::avx2, Isa::avx512, Isa::avx512vnni}) {
    if (static_cast<int>(isa) <= static_cast<int>(detectedIsa())) out.push_back(isa);
  }
  return out;
}

Isa activeIsa() {
  return static_cast<Isa>(active().load(std::memory_order_relaxed));
}

void setActiveIsa(Isa isa) {
  // Checked before the store, so a refused set leaves the active one unchanged.
  if (static_cast<int>(isa) > static_cast<int>(detectedIsa())) {
    throw std::invalid_argument(std::string("this machine cannot run the ") + isaName(isa) +
                                " kernels");
  }
  active().store(static_cast<int>(isa), std::memory_order_relaxed);
}

const KernelTable& kernelsFor(Isa isa) {
  switch (isa) {
    case Isa::avx512vnni:
      return avx512vnni::table;
    case Isa::avx512:
      return avx512::table;
    case Isa::avx2:
      return avx2::table;
    case Isa::portable:
      break;
  }
  return portable::table;
}

const KernelTable& activeKernels() {
  return kernelsFor(activeIsa());
}

}  // namespace cpu_kernels
