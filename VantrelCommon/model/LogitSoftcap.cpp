#include "VantrelCommon/model/LogitSoftcap.h"

#include <mlx/mlx.h>

#include <functional>
#include <vector>

#include "VantrelCommon/kernels/CompiledDecode.h"

namespace VantrelCommon {

namespace mx = mlx::core;

namespace {

mx::array softcap(const mx::array& x, const mx::array& cap) {
  return mx::multiply(mx::tanh(mx::divide(x, cap)), cap);
}

const ArrayListFunction& compiledSoftcap() {
  // Created once, thread-safe, and never destroyed: MLX's compile cache may be gone when
  // statics are destroyed.
  static const ArrayListFunction& compiled = *new ArrayListFunction(
      compile(/*shapeless=*/true, ArrayListFunction([](const std::vector<mx::array>& in) {
                return std::vector<mx::array>{softcap(in[0], in[1])};
              })));
  return compiled;
}

}  // namespace

mx::array gemma4LogitSoftcap(const mx::array& logits, const mx::array& cap) {
  if (cap.dtype() != mx::float32) return softcap(logits, cap);
  auto x = logits;
  if (x.dtype() == mx::float16 || x.dtype() == mx::bfloat16) x = mx::astype(x, mx::float32);
  return compiledSoftcap()({x, cap})[0];
}

}  // namespace VantrelCommon
