/*
 * Provides the neural network activation functions on MLX arrays. SiLU and the GELU variants first
 * try a CPU kernel and, when it gives no result, build the same function from MLX operations; the
 * others use MLX operations directly. The gated forms apply the activation to the gate and
 * multiply the result by a second array.
 */
#include "nn/Activations.h"

#include <mlx/mlx.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "cpu-kernels/Activations.h"

namespace nn {

namespace {

mx::array scalar(double v, const mx::array& like) {
  // Takes the input's type, so that a half-precision input is not promoted to float32 by the
  // constant.
  return mx::array(static_cast<float>(v), like.dtype());
}

mx::array composedSilu(const mx::array& x) {
  return mx::multiply(x, mx::sigmoid(x));
}

mx::array composedGelu(const mx::array& x) {
  // The normal distribution function, 0.5 * (1 + erf(x / sqrt(2))). For x = 1 it is about 0.8413,
  // which is also the result after multiplying by x.
  auto cdf = mx::multiply(
      mx::add(scalar(1.0, x), mx::erf(mx::divide(x, scalar(std::sqrt(2.0), x)))), scalar(0.5, x));
  return mx::multiply(x, cdf);
}

mx::array composedGeluApproximate(const mx::array& x) {
  // Replaces the erf form with 0.5x * (1 + tanh(c * (x + 0.044715x^3))). For x = 1 the tanh
  // argument is about 0.834 and the result about 0.8412.
  const double c = std::sqrt(2.0 / std::numbers::pi);
  auto inner = mx::multiply(
      scalar(c, x), mx::add(x, mx::multiply(scalar(0.044715, x), mx::power(x, scalar(3.0, x)))));
  return mx::multiply(mx::multiply(scalar(0.5, x), x), mx::add(scalar(1.0, x), mx::tanh(inner)));
}

mx::array composedGeluFast(const mx::array& x) {
  // The coarser form, x * sigmoid(1.702x): about 0.846 for x = 1, against 0.841 for the exact one.
  return mx::multiply(x, mx::sigmoid(mx::multiply(scalar(1.702, x), x)));
}

using Composed = mx::array (*)(const mx::array&);

// The activation on the CPU kernels where they cover the type, else composed.
mx::array activate(const mx::array& x, cpu_kernels::Activation kind, Composed composed) {
  // The same formula in the vector form the kernel call takes. The function pointer is captured by
  // value, so the closure does not refer to this call's locals.
  auto composition = [composed](const std::vector<mx::array>& in) {
    return std::vector<mx::array>{composed(in[0])};
  };
  if (auto y = cpu_kernels::activation(x, kind, composition)) return *y;
  return composed(x);
}

mx::array activateGated(const mx::array& gate, const mx::array& up, cpu_kernels::Activation kind,
                        Composed composed) {
  auto composition = [composed](const std::vector<mx::array>& in) {
    // in[0] is the gate and in[1] is up, in the order they are passed below; only the gate goes
    // through the activation.
    return std::vector<mx::array>{mx::multiply(composed(in[0]), in[1])};
  };
  if (auto y = cpu_kernels::gatedActivation(gate, up, kind, composition)) return *y;
  return mx::multiply(composed(gate), up);
}

}  // namespace

mx::array sigmoid(const mx::array& x) {
  return mx::sigmoid(x);
}

mx::array silu(const mx::array& x) {
  return activate(x, cpu_kernels::Activation::silu, composedSilu);
}

mx::array relu(const mx::array& x) {
  return mx::maximum(x, scalar(0.0, x));
}

mx::array reluSquared(const mx::array& x) {
  return mx::square(nn::relu(x));
}

mx::array gelu(const mx::array& x) {
  return activate(x, cpu_kernels::Activation::gelu, composedGelu);
}

mx::array geluApproximate(const mx::array& x) {
  return activate(x, cpu_kernels::Activation::geluTanh, composedGeluApproximate);
}

mx::array geluFastApproximate(const mx::array& x) {
  return activate(x, cpu_kernels::Activation::geluFast, composedGeluFast);
}

mx::array siluGated(const mx::array& gate, const mx::array& up) {
  return activateGated(gate, up, cpu_kernels::Activation::silu, composedSilu);
}

mx::array geluGated(const mx::array& gate, const mx::array& up) {
  return activateGated(gate, up, cpu_kernels::Activation::gelu, composedGelu);
}

mx::array geluApproximateGated(const mx::array& gate, const mx::array& up) {
  return activateGated(gate, up, cpu_kernels::Activation::geluTanh, composedGeluApproximate);
}

mx::array softplus(const mx::array& x) {
  // log(e^x + e^0) equals log(1 + e^x), but logaddexp does not overflow for large x. At x = 0 it
  // gives log 2, about 0.693.
  return mx::logaddexp(x, scalar(0.0, x));
}

mx::array tanh(const mx::array& x) {
  return mx::tanh(x);
}

mx::array GELU::operator()(const mx::array& x) {
  switch (approximation) {
    case Approximation::none:
      return nn::gelu(x);
    // precise and tanh are two names for the same tanh formula.
    case Approximation::precise:
    case Approximation::tanh:
      return nn::geluApproximate(x);
    case Approximation::fast:
      return nn::geluFastApproximate(x);
  }
  return nn::gelu(x);
}

}  // namespace nn
