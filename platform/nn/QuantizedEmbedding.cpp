#include "nn/QuantizedEmbedding.h"

#include <mlx/mlx.h>

namespace nn {

QuantizedEmbedding::QuantizedEmbedding(int embeddingCount, int dimensions, int groupSize, int bits,
                                       QuantizationMode mode)
    : Embedding(mx::zeros(
          {embeddingCount, checkedQuantizedWidth(dimensions, groupSize, bits) * bits / 32},
          mx::uint32)),
      scales(mx::zeros({embeddingCount, dimensions / groupSize}, quantizationScalesDtype(mode))),
      groupSize_(groupSize),
      bits_(bits),
      mode_(mode) {
  if (hasQuantizationBiases(mode))
    biases = mx::zeros({embeddingCount, dimensions / groupSize}, mx::float32);
  registerQuantized();
}

QuantizedEmbedding::QuantizedEmbedding(const mx::array& w, int groupSize, int bits,
                                       QuantizationMode mode)
    : Embedding(mx::array(0.0f)),
      scales(mx::array(0.0f)),
      groupSize_(groupSize),
      bits_(bits),
      mode_(mode) {
  auto q = mx::quantize(w, groupSize, bits, quantizationModeName(mode));
  weight = q[0];
  scales = q[1];
  if (q.size() > 2) biases = q[2];
  registerQuantized();
}

void QuantizedEmbedding::registerQuantized() {
  registerParameter("scales", scales);
  registerParameter("biases", biases);
  freeze(false);
}

std::shared_ptr<QuantizedEmbedding> QuantizedEmbedding::from(const Embedding& embedding,
                                                             int groupSize, int bits,
                                                             QuantizationMode mode) {
  auto q = std::make_shared<QuantizedEmbedding>(embedding.weight, groupSize, bits, mode);
  q->train(embedding.training());
  return q;
}

mx::array QuantizedEmbedding::operator()(const mx::array& ids) {
  auto flat = mx::flatten(ids);
  auto out =
      mx::dequantize(mx::take(weight, flat, 0), mx::take(scales, flat, 0),
                     biases ? std::optional<mx::array>(mx::take(*biases, flat, 0)) : std::nullopt,
                     groupSize_, bits_, quantizationModeName(mode_));
  auto shape = ids.shape();
  shape.push_back(-1);
  return mx::reshape(out, shape);
}

mx::array QuantizedEmbedding::asLinear(const mx::array& x) {
  return quantizedMatmul(x, weight, scales, biases, groupSize_, bits_, mode_);
}

std::shared_ptr<Module> QuantizedEmbedding::toQuantized(int, int, QuantizationMode) {
  return nullptr;
}

}  // namespace nn
