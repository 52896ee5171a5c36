/*
 * Rotates features by position, trying the CPU kernels first and using mx::fast::rope when they
 * return nothing. Both rope overloads also hand the kernels a closure that expresses the same
 * rotation through the framework. The RoPE layer only checks its base and forwards its settings to
 * the overload that fits the offset.
 */
#include "nn/RoPE.h"

#include <mlx/mlx.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu-kernels/Rotary.h"

namespace nn {

namespace {

// The composition's inputs: x, then the offsets (an array offset), then the frequencies.
cpu_kernels::Composition fastRope(int dims, bool traditional, std::optional<float> base,
                                  float scale, std::optional<int> offset) {
  // Captures by value, so the closure stays valid after rope has returned.
  return [=](const std::vector<mx::array>& in) {
    std::optional<mx::array> freqs;
    // The inputs are {x, freqs} or {x, offsets, freqs}, so the last one is right in both cases.
    if (!base) freqs = in.back();
    return std::vector<mx::array>{
        offset ? mx::fast::rope(in[0], dims, traditional, base, scale, *offset, freqs)
               : mx::fast::rope(in[0], dims, traditional, base, scale, in[1], freqs)};
  };
}

}  // namespace

mx::array rope(const mx::array& x, int dims, bool traditional, std::optional<float> base,
               float scale, int offset, const std::optional<mx::array>& freqs) {
  if (auto y = cpu_kernels::rope(x, dims, traditional, base, scale, offset, freqs,
                                 fastRope(dims, traditional, base, scale, offset)))
    return *y;
  return mx::fast::rope(x, dims, traditional, base, scale, offset, freqs);
}

mx::array rope(const mx::array& x, int dims, bool traditional, std::optional<float> base,
               float scale, const mx::array& offsets, const std::optional<mx::array>& freqs) {
  // The empty offset makes the closure read the offsets from its second input.
  if (auto y = cpu_kernels::rope(x, dims, traditional, base, scale, offsets, freqs,
                                 fastRope(dims, traditional, base, scale, std::nullopt)))
    return *y;
  return mx::fast::rope(x, dims, traditional, base, scale, offsets, freqs);
}

RoPE::RoPE(int dimensions, bool traditional, float base, float scale)
    : dimensions(dimensions), traditional(traditional), base(base), scale(scale) {
  // base^(-2i/dimensions) is NaN or infinite for any other base.
  if (!(base > 0) || !std::isfinite(base))
    throw std::invalid_argument("RoPE base must be positive and finite, got " +
                                std::to_string(base));
}

mx::array RoPE::operator()(const mx::array& x, int offset) {
  return rope(x, dimensions, traditional, base, scale, offset);
}

mx::array RoPE::operator()(const mx::array& x, const mx::array& offsets) {
  return rope(x, dimensions, traditional, base, scale, offsets);
}

}  // namespace nn
