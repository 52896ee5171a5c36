/*
 * Keeps an embedding table in quantized form and expands only the rows that are looked up. The
 * table is either a set of zero placeholders with the right shapes or the result of quantizing an
 * existing weight. Both constructors end by registering the arrays and freezing the layer. The
 * same arrays also serve as a linear projection through asLinear.
 */
#include "nn/QuantizedEmbedding.h"

#include <mlx/mlx.h>

#include <stdexcept>
#include <string>

namespace nn {

namespace {

bool hasBiases(QuantizationMode mode) {
  return mode == QuantizationMode::Affine;
}

// The placeholder shapes must be exact: groups and 32-bit words must divide the width.
int checkedWidth(int width, int groupSize, int bits) {
  // Width 512 with groups of 64 at 4 bits passes: 8 groups and 2048 bits, which is 64 whole words.
  // The group size is tested before the modulo, so zero throws instead of dividing by zero.
  if (groupSize <= 0 || bits <= 0 || width <= 0 || width % groupSize != 0 ||
      (width * bits) % 32 != 0) {
    throw std::invalid_argument("Cannot quantize a width of " + std::to_string(width) +
                                " with group size " + std::to_string(groupSize) + " and " +
                                std::to_string(bits) + " bits");
  }
  return width;
}

}  // namespace

// The base class is initialized first, so checkedWidth has already rejected a zero group size when
// the scales shape divides by it. For 512 dimensions, groups of 64 and 4 bits, each row has 64
// words and 8 scales.
QuantizedEmbedding::QuantizedEmbedding(int embeddingCount, int dimensions, int groupSize, int bits,
                                       QuantizationMode mode)
    : Embedding(mx::zeros({embeddingCount, checkedWidth(dimensions, groupSize, bits) * bits / 32},
                          mx::uint32)),
      scales(mx::zeros({embeddingCount, dimensions / groupSize},
                       hasBiases(mode) ? mx::float32 : mx::uint8)),
      groupSize_(groupSize),
      bits_(bits),
      mode_(mode) {
  if (hasBiases(mode)) biases = mx::zeros({embeddingCount, dimensions / groupSize}, mx::float32);
  registerQuantized();
}

// The scalar arrays only fill the base and scales until mx::quantize supplies the real ones in the
// body.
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
  // The third array exists only for modes with biases; otherwise biases stays empty, and lookups
  // pass nullopt.
  if (q.size() > 2) biases = q[2];
  registerQuantized();
}

// Called last in both constructors, once scales and biases hold their final values.
void QuantizedEmbedding::registerQuantized() {
  registerParameter("scales", scales);
  registerParameter("biases", biases);
  freeze(false);
}

std::shared_ptr<QuantizedEmbedding> QuantizedEmbedding::from(const Embedding& embedding,
                                                             int groupSize, int bits,
                                                             QuantizationMode mode) {
  // Quantizes the source weight into a new layer and carries over the training flag; the source
  // embedding is not changed.
  auto q = std::make_shared<QuantizedEmbedding>(embedding.weight, groupSize, bits, mode);
  q->train(embedding.training());
  return q;
}

mx::array QuantizedEmbedding::operator()(const mx::array& ids) {
  // Rows are picked from weight, scales and biases with the same flat ids, so each row is expanded
  // with its own scales.
  auto flat = mx::flatten(ids);
  auto out =
      mx::dequantize(mx::take(weight, flat, 0), mx::take(scales, flat, 0),
                     biases ? std::optional<mx::array>(mx::take(*biases, flat, 0)) : std::nullopt,
                     groupSize_, bits_, quantizationModeName(mode_));
  // Restores the shape of ids and lets -1 infer the width: ids of shape {2, 3} give {2, 3, width}.
  auto shape = ids.shape();
  shape.push_back(-1);
  return mx::reshape(out, shape);
}

mx::array QuantizedEmbedding::asLinear(const mx::array& x) {
  return quantizedMatmul(x, weight, scales, biases, groupSize_, bits_, mode_);
}

// Ignores its arguments and returns null: this layer builds no further quantized version of
// itself.
std::shared_ptr<Module> QuantizedEmbedding::toQuantized(int, int, QuantizationMode) {
  return nullptr;
}

}  // namespace nn
