/*
 * Keeps an embedding table quantized and dequantizes only the rows a lookup names. Lookups in
 * affine tables are offered to the CPU kernels, with composedRows as the fallback and as the path
 * for the other modes; asLinear multiplies by the same table through quantizedMatmul.
 * useProductScales can give that product scales and biases of its own, which count only while the
 * lookup scales are still the array they were set against.
 */
#include "nn/QuantizedEmbedding.h"

#include <mlx/mlx.h>

#include <vector>

#include "cpu-kernels/QuantizedRows.h"
#include "nn/TableRows.h"

namespace nn {

// Builds zero placeholders of the exact packed shape. The width check runs in the base
// initializer, ahead of the members, so a zero group size throws before dimensions / groupSize is
// evaluated. For 512 dimensions at 64/4 a row has 512 * 4 / 32 = 64 words and 8 scales.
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
  // One call yields all the arrays, so the members begin as scalar placeholders and are filled
  // here. A third array exists only for modes with biases.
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

namespace {

// The rows named by ids, dequantized (rows of zeros for ids outside the table). Affine rows take
// scale·code + bias in float32 and round once to the scales' type (the framework's half-precision
// dequantization rounds the product and the sum apart).
mx::array composedRows(const mx::array& w, const mx::array& scales,
                       const std::optional<mx::array>& biases, const mx::array& ids, int groupSize,
                       int bits, QuantizationMode mode) {
  auto flat = mx::flatten(ids);
  // Rows are gathered while still packed, so the cost follows the number of ids and not the table
  // size.
  auto take = [&](const mx::array& a) { return tableRows(a, flat); };
  const auto name = quantizationModeName(mode);
  mx::array rows = biases
                       ? mx::astype(mx::dequantize(take(w), mx::astype(take(scales), mx::float32),
                                                   mx::astype(take(*biases), mx::float32),
                                                   groupSize, bits, name),
                                    scales.dtype())
                       : mx::dequantize(take(w), take(scales), std::nullopt, groupSize, bits, name);
  // Restores the shape of ids in front of the row width: ids of [2, 3] on a 512-wide table go from
  // [6, 512] to [2, 3, 512].
  auto shape = ids.shape();
  shape.push_back(-1);
  return mx::reshape(rows, shape);
}

}  // namespace

mx::array QuantizedEmbedding::operator()(const mx::array& ids) {
  if (mode_ == QuantizationMode::Affine) {
    // Copies the two numbers instead of capturing this, so the closure does not depend on the
    // layer staying alive.
    auto composition = [groupSize = groupSize_, bits = bits_](const std::vector<mx::array>& in) {
      return std::vector<mx::array>{
          composedRows(in[0], in[1], in[2], in[3], groupSize, bits, QuantizationMode::Affine)};
    };
    if (auto rows = cpu_kernels::dequantizedRows(weight, scales, biases, ids, groupSize_, bits_,
                                                 composition))
      return *rows;
  }
  return composedRows(weight, scales, biases, ids, groupSize_, bits_, mode_);
}

mx::array QuantizedEmbedding::asLinear(const mx::array& x) {
  if (productScales_ && productScales_->source.id() != scales.id())
    productScales_.reset();  // the table was updated since
  const auto [productScales, productBiases] = productOperands();
  return quantizedMatmul(x, weight, productScales, productBiases, groupSize_, bits_, mode_);
}

// Being const, it only ignores outdated product scales and answers the table's own; asLinear is
// what drops them.
std::pair<mx::array, std::optional<mx::array>> QuantizedEmbedding::productOperands() const {
  if (productScales_ && productScales_->source.id() == scales.id())
    return {productScales_->scales, productScales_->biases};
  return {scales, biases};
}

void QuantizedEmbedding::useProductScales(mx::array productScales,
                                          std::optional<mx::array> productBiases) {
  // Copying an mx::array keeps its id, so storing the current scales as the source lets later
  // calls notice a replaced table. Holding that array also keeps its id from being reused by a new
  // one.
  productScales_ = ProductScales{scales, std::move(productScales), std::move(productBiases)};
}

// Null is also what quantizeSingle answers for a layer that is already quantized.
std::shared_ptr<Module> QuantizedEmbedding::toQuantized(int, int, QuantizationMode) {
  return nullptr;
}

}  // namespace nn
