/*
 * Convolves each channel with its own short filter over a stream, carrying the latest steps from
 * call to call as a window. shortConvolution tries the stepping kernel first and falls back to the
 * composed array operations when that returns nothing. Both give the output and the window to pass
 * to the next call.
 */
#include "VantrelCommon/kernels/ShortConvolution.h"

#include <mlx/mlx.h>

#include <vector>

#include "cpu-kernels/ShortConvStep.h"

namespace VantrelCommon {

namespace mx = mlx::core;

namespace {

// Adapts the composed form to a plain input list, in the order window, x, weight and, if present,
// bias.
std::vector<mx::array> composition(const std::vector<mx::array>& in) {
  auto [out, window] = composedShortConvolution(
      in[0], in[1], in[2], in.size() > 3 ? std::optional<mx::array>(in[3]) : std::nullopt);
  return {out, window};
}

}  // namespace

std::pair<mx::array, mx::array> composedShortConvolution(const mx::array& window,
                                                         const mx::array& x,
                                                         const mx::array& weight,
                                                         const std::optional<mx::array>& bias) {
  const int B = x.shape(0), L = x.shape(1), C = x.shape(2);
  const int K = weight.shape(1), kept = window.shape(1);
  auto padded = mx::concatenate({window, x}, 1);
  const int n = kept + L;
  // Cut from the joined sequence, so a chunk shorter than the window still keeps older steps: with
  // 3 kept and L = 1, two old steps and the new one remain.
  auto next = mx::contiguous(mx::slice(padded, {0, n - kept, 0}, {B, n, C}));
  // K shifted products: the framework's grouped convolution walks each channel on its own.
  auto wide = mx::astype(padded, mx::float32);
  auto taps = mx::astype(mx::reshape(weight, {C, K}), mx::float32);
  auto sum = bias ? mx::astype(*bias, mx::float32) : mx::zeros({C}, mx::float32);
  // Output t sums padded[t + k] * taps[k]. With K = 3 and a window of 2, output 0 reads both
  // window steps and x[0], so no output sees a later step.
  for (int k = 0; k < K; ++k) {
    auto tap = mx::reshape(mx::slice(taps, {0, k}, {C, k + 1}), {C});
    sum = mx::add(sum, mx::multiply(mx::slice(wide, {0, k, 0}, {B, k + L, C}), tap));
  }
  return {mx::astype(sum, x.dtype()), next};
}

std::pair<mx::array, mx::array> shortConvolution(const mx::array& window, const mx::array& x,
                                                 const mx::array& weight,
                                                 const std::optional<mx::array>& bias) {
  if (auto stepped = cpu_kernels::shortConvStep(window, x, weight, bias, composition))
    return *stepped;
  return composedShortConvolution(window, x, weight, bias);
}

}  // namespace VantrelCommon
