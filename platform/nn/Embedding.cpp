/*
 * Holds one table and uses it in two ways: tableRows picks rows by id, and linearProduct
 * multiplies by the transposed table, with neither bias nor residual, to score every row. Both
 * read the same weight, so replacing it changes lookup and output head together.
 */
#include "nn/Embedding.h"

#include <mlx/mlx.h>

#include <cmath>

#include "nn/Linear.h"
#include "nn/QuantizedEmbedding.h"
#include "nn/RandomKey.h"
#include "nn/TableRows.h"

namespace nn {

Embedding::Embedding(int embeddingCount, int dimensions) : weight(mx::array(0.0f)) {
  // 256 dimensions give a standard deviation of 1/16.
  const float scale = std::sqrt(1.0f / static_cast<float>(dimensions));
  // Lazy: evaluated only if used before a checkpoint replaces it.
  weight =
      mx::random::normal({embeddingCount, dimensions}, mx::float32, 0.0f, scale, nextRandomKey());
  registerParameter("weight", weight);
}

Embedding::Embedding(mx::array w) : weight(std::move(w)) {
  registerParameter("weight", weight);
}

mx::array Embedding::operator()(const mx::array& ids) {
  return tableRows(weight, ids);
}

mx::array Embedding::asLinear(const mx::array& x) {
  return linearProduct(x, weight);
}

std::shared_ptr<Module> Embedding::toQuantized(int groupSize, int bits, QuantizationMode mode) {
  return QuantizedEmbedding::from(*this, groupSize, bits, mode);
}

}  // namespace nn
