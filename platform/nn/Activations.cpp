#include "nn/Activations.h"

#include <mlx/mlx.h>

#include <cmath>
#include <numbers>

namespace nn {

namespace {

mx::array scalar(double v, const mx::array& like) {
  return mx::array(static_cast<float>(v), like.dtype());
}

}  // namespace

mx::array sigmoid(const mx::array& x) {
  return mx::sigmoid(x);
}

mx::array silu(const mx::array& x) {
  return mx::multiply(x, mx::sigmoid(x));
}

mx::array relu(const mx::array& x) {
  return mx::maximum(x, scalar(0.0, x));
}

mx::array reluSquared(const mx::array& x) {
  return mx::square(nn::relu(x));
}

mx::array gelu(const mx::array& x) {
  auto cdf = mx::multiply(
      mx::add(scalar(1.0, x), mx::erf(mx::divide(x, scalar(std::sqrt(2.0), x)))), scalar(0.5, x));
  return mx::multiply(x, cdf);
}

mx::array geluApproximate(const mx::array& x) {
  const double c = std::sqrt(2.0 / std::numbers::pi);
  auto inner = mx::multiply(
      scalar(c, x), mx::add(x, mx::multiply(scalar(0.044715, x), mx::power(x, scalar(3.0, x)))));
  return mx::multiply(mx::multiply(scalar(0.5, x), x), mx::add(scalar(1.0, x), mx::tanh(inner)));
}

mx::array geluFastApproximate(const mx::array& x) {
  return mx::multiply(x, mx::sigmoid(mx::multiply(scalar(1.702, x), x)));
}

mx::array softplus(const mx::array& x) {
  return mx::logaddexp(x, scalar(0.0, x));
}

mx::array tanh(const mx::array& x) {
  return mx::tanh(x);
}

mx::array GELU::operator()(const mx::array& x) {
  switch (approximation) {
    case Approximation::none:
      return nn::gelu(x);
    case Approximation::precise:
    case Approximation::tanh:
      return nn::geluApproximate(x);
    case Approximation::fast:
      return nn::geluFastApproximate(x);
  }
  return nn::gelu(x);
}

}  // namespace nn
