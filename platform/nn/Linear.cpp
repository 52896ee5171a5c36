/*
 * Builds the projection from random or given arrays and sends each product through linearProduct.
 * That function offers the work to the CPU kernels first and otherwise composes it from framework
 * operations. The plain call and withResidual differ only in the terms they pass, so both follow
 * the same path.
 */
#include "nn/Linear.h"

#include <mlx/mlx.h>

#include <cmath>
#include <vector>

#include "cpu-kernels/Matmul.h"
#include "nn/QuantizedLinear.h"
#include "nn/RandomKey.h"

namespace nn {

Linear::Linear(int inputDimensions, int outputDimensions, bool hasBias) : weight(mx::array(0.0f)) {
  const float scale = std::sqrt(1.0f / static_cast<float>(inputDimensions));
  // Lazy: evaluated only if the layer is used before its weights are replaced.
  weight = mx::random::uniform(-scale, scale, {outputDimensions, inputDimensions}, mx::float32,
                               nextRandomKey());
  if (hasBias)
    bias = mx::random::uniform(-scale, scale, {outputDimensions}, mx::float32, nextRandomKey());
  registerParameter("weight", weight);
  registerParameter("bias", bias);
}

Linear::Linear(mx::array w, std::optional<mx::array> b) : weight(std::move(w)), bias(std::move(b)) {
  registerParameter("weight", weight);
  registerParameter("bias", bias);
}

mx::array Linear::operator()(const mx::array& x) {
  return linearProduct(x, weight, {bias, std::nullopt});
}

mx::array Linear::withResidual(const mx::array& x, const mx::array& residual) {
  return linearProduct(x, weight, {bias, residual});
}

namespace {

mx::array composedLinear(const mx::array& x, const mx::array& weight, const ProductTerms& terms) {
  // addmm joins the bias to the product in one operation. The weight is stored as [out, in], hence
  // the transpose.
  mx::array y = terms.bias ? mx::addmm(*terms.bias, x, mx::transpose(weight))
                           : mx::matmul(x, mx::transpose(weight));
  return terms.residual ? mx::add(*terms.residual, y) : y;
}

}  // namespace

mx::array linearProduct(const mx::array& x, const mx::array& weight, const ProductTerms& terms) {
  const bool hasBias = terms.bias.has_value(), hasResidual = terms.residual.has_value();
  // Gives the kernels the same computation in framework operations. It captures flags instead of
  // arrays and reads its inputs by position: x, weight, then bias, then residual. Without a bias
  // the residual sits at index 2, with one at index 3, so it is taken from the back.
  auto composition = [hasBias, hasResidual](const std::vector<mx::array>& in) {
    ProductTerms t;
    if (hasBias) t.bias = in[2];
    if (hasResidual) t.residual = in.back();
    return std::vector<mx::array>{composedLinear(in[0], in[1], t)};
  };
  // An empty result means the kernels did not take the product.
  if (auto y = cpu_kernels::linear(x, weight, terms, composition)) return *y;
  return composedLinear(x, weight, terms);
}

std::pair<int, int> Linear::shape() const {
  return {weight.shape(0), weight.shape(1)};
}

std::shared_ptr<Module> Linear::toQuantized(int groupSize, int bits, QuantizationMode mode) {
  return QuantizedLinear::from(*this, groupSize, bits, mode);
}

}  // namespace nn
