#include "nn/RoPE.h"

#include <mlx/mlx.h>

namespace nn {

RoPE::RoPE(int dimensions, bool traditional, float base, float scale)
    : dimensions(dimensions), traditional(traditional), base(base), scale(scale) {}

mx::array RoPE::operator()(const mx::array& x, int offset) {
  return mx::fast::rope(x, dimensions, traditional, base, scale, offset);
}

mx::array RoPE::operator()(const mx::array& x, const mx::array& offsets) {
  return mx::fast::rope(x, dimensions, traditional, base, scale, offsets);
}

}  // namespace nn
