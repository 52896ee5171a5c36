#include "VantrelCommon/load/HalfPrecisionScales.h"

#include <mlx/mlx.h>

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "nn/QuantizedEmbedding.h"
#include "nn/QuantizedLinear.h"

namespace VantrelCommon {

namespace mx = mlx::core;

namespace {

// The half-precision scales and biases of an affine layer, when its float32 ones all are exact
// in half precision.
std::optional<std::pair<mx::array, std::optional<mx::array>>> exactHalves(
    const nn::Quantized& layer, const mx::array& scales, const std::optional<mx::array>& biases) {
  if (layer.mode() != nn::QuantizationMode::Affine || scales.dtype() != mx::float32 ||
      (biases && biases->dtype() != mx::float32))
    return std::nullopt;
  auto half = [](const mx::array& a) { return mx::astype(a, mx::float16); };
  auto exact = [](const mx::array& a, const mx::array& h) {
    return mx::all(mx::equal(mx::astype(h, mx::float32), a));
  };
  mx::array halfScales = half(scales);
  mx::array same = exact(scales, halfScales);
  std::optional<mx::array> halfBiases;
  if (biases) {
    halfBiases = half(*biases);
    same = mx::logical_and(same, exact(*biases, *halfBiases));
  }
  // The halves and the verdict in one evaluation, so the halves are not converted twice.
  std::vector<mx::array> outputs = {same, halfScales};
  if (halfBiases) outputs.push_back(*halfBiases);
  mx::eval(outputs);
  if (!same.item<bool>()) return std::nullopt;
  return std::pair{std::move(halfScales), std::move(halfBiases)};
}

}  // namespace

void readExactScalesInHalfPrecision(nn::Module& model) {
  // A tied head holds the table's own arrays: both take one copy.
  std::map<std::pair<std::uintptr_t, std::uintptr_t>,
           std::optional<std::pair<mx::array, std::optional<mx::array>>>>
      made;
  auto halvesOf = [&](const nn::Quantized& layer, const mx::array& scales,
                      const std::optional<mx::array>& biases) {
    const auto [at, fresh] = made.try_emplace({scales.id(), biases ? biases->id() : 0});
    if (fresh) at->second = exactHalves(layer, scales, biases);
    return at->second;
  };
  for (const auto& module : model.modules()) {
    if (auto* linear = dynamic_cast<nn::QuantizedLinear*>(module.get())) {
      if (auto halves = halvesOf(*linear, linear->scales, linear->biases)) {
        linear->scales = std::move(halves->first);
        linear->biases = std::move(halves->second);
      }
    } else if (auto* table = dynamic_cast<nn::QuantizedEmbedding*>(module.get())) {
      if (auto halves = halvesOf(*table, table->scales, table->biases))
        table->useProductScales(std::move(halves->first), std::move(halves->second));
    }
  }
}

}  // namespace VantrelCommon
