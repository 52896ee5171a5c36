#include "nn/Linear.h"

#include <mlx/mlx.h>

#include <cmath>
#include <vector>

#include "cpu-kernels/Matmul.h"
#include "nn/QuantizedLinear.h"

namespace nn {

Linear::Linear(int inputDimensions, int outputDimensions, bool hasBias) : weight(mx::array(0.0f)) {
  const float scale = std::sqrt(1.0f / static_cast<float>(inputDimensions));
  // Lazy: evaluated only if the layer is used before its weights are replaced.
  weight = mx::random::uniform(-scale, scale, {outputDimensions, inputDimensions});
  if (hasBias) bias = mx::random::uniform(-scale, scale, {outputDimensions});
  registerParameter("weight", weight);
  registerParameter("bias", bias);
}

Linear::Linear(mx::array w, std::optional<mx::array> b) : weight(std::move(w)), bias(std::move(b)) {
  registerParameter("weight", weight);
  registerParameter("bias", bias);
}

mx::array Linear::operator()(const mx::array& x) {
  return linearProduct(x, weight, bias);
}

namespace {

mx::array composedLinear(const mx::array& x, const mx::array& weight,
                         const std::optional<mx::array>& bias) {
  if (bias) return mx::addmm(*bias, x, mx::transpose(weight));
  return mx::matmul(x, mx::transpose(weight));
}

}  // namespace

mx::array linearProduct(const mx::array& x, const mx::array& weight,
                        const std::optional<mx::array>& bias) {
  auto composition = [](const std::vector<mx::array>& in) {
    std::optional<mx::array> b;
    if (in.size() > 2) b = in[2];
    return std::vector<mx::array>{composedLinear(in[0], in[1], b)};
  };
  if (auto y = cpu_kernels::linear(x, weight, bias, composition)) return *y;
  return composedLinear(x, weight, bias);
}

std::pair<int, int> Linear::shape() const {
  return {weight.shape(0), weight.shape(1)};
}

std::shared_ptr<Module> Linear::toQuantized(int groupSize, int bits, QuantizationMode mode) {
  return QuantizedLinear::from(*this, groupSize, bits, mode);
}

}  // namespace nn
