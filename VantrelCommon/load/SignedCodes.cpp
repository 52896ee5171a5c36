#include "VantrelCommon/load/SignedCodes.h"

#include <mlx/mlx.h>

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "nn/QuantizedEmbedding.h"
#include "nn/QuantizedLinear.h"

namespace VantrelCommon {

namespace mx = mlx::core;

namespace {

// Whether every bias of an affine layer is −2^(bits−1) times its group's scale (exactly, in
// float32, which holds every such product of a half or single precision scale).
bool signedCodes(const nn::Quantized& layer, const mx::array& scales,
                 const std::optional<mx::array>& biases) {
  if (layer.mode() != nn::QuantizationMode::Affine || !biases || biases->shape() != scales.shape())
    return false;
  const float offset = -static_cast<float>(1 << (layer.bits() - 1));
  return mx::all(mx::equal(mx::astype(*biases, mx::float32),
                           mx::multiply(mx::astype(scales, mx::float32), mx::array(offset))))
      .item<bool>();
}

}  // namespace

void readSignedCodesWithoutBiases(nn::Module& model) {
  // A tied head holds the table's arrays: one verdict for both.
  std::map<std::pair<std::uintptr_t, std::uintptr_t>, bool> verdicts;
  auto isSigned = [&](const nn::Quantized& layer, const mx::array& scales,
                      const std::optional<mx::array>& biases) {
    if (!biases) return false;
    const auto [at, fresh] = verdicts.try_emplace({scales.id(), biases->id()});
    if (fresh) at->second = signedCodes(layer, scales, biases);
    return at->second;
  };
  for (const auto& module : model.modules()) {
    if (auto* linear = dynamic_cast<nn::QuantizedLinear*>(module.get())) {
      if (isSigned(*linear, linear->scales, linear->biases)) linear->biases.reset();
    } else if (auto* table = dynamic_cast<nn::QuantizedEmbedding*>(module.get())) {
      auto [scales, biases] = table->productOperands();
      if (isSigned(*table, scales, biases))
        table->useProductScales(std::move(scales), std::nullopt);
    }
  }
}

}  // namespace VantrelCommon
