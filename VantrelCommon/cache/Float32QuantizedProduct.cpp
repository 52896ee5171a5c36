/*
 * Multiplies x by an affine-quantized matrix in float32; w alone is passed uncast, because it
 * holds packed integer codes that a conversion to float would destroy.
 */
#include "VantrelCommon/cache/Float32QuantizedProduct.h"

#include <mlx/ops.h>

namespace VantrelCommon {

namespace mx = mlx::core;

mx::array float32QuantizedMatmul(const mx::array& x, const mx::array& w, const mx::array& scales,
                                 const mx::array& biases, bool transpose, int groupSize, int bits) {
  return mx::quantized_matmul(mx::astype(x, mx::float32), w, mx::astype(scales, mx::float32),
                              mx::astype(biases, mx::float32), transpose, groupSize, bits,
                              "affine");
}

}  // namespace VantrelCommon
