/*
 * Limits logits smoothly to the range between -cap and cap with cap * tanh(x / cap). A float32 cap
 * goes through a compiled function that is shared by the process; other cap types compute the same
 * formula directly.
 */
#include "VantrelCommon/LogitSoftcap.h"

#include <mlx/mlx.h>

#include <functional>
#include <vector>

#include "mlx-cpu/PrivateCompileDirectory.h"

namespace VantrelCommon {

namespace mx = mlx::core;

namespace {

mx::array softcap(const mx::array& x, const mx::array& cap) {
  // With cap 30, an input of 60 gives tanh(2) * 30, about 28.9, while small inputs pass nearly
  // unchanged.
  return mx::multiply(mx::tanh(mx::divide(x, cap)), cap);
}

using Compiled = std::function<std::vector<mx::array>(const std::vector<mx::array>&)>;

const Compiled& compiledSoftcap() {
  // Function-local static: created once, thread-safe, kept for the process.
  static const Compiled compiled = (mlx_cpu::usePrivateCompileDirectory(),
                                    mx::compile(
                                        [](const std::vector<mx::array>& in) {
                                          // The inputs are positional: logits first, then the cap.
                                          return std::vector<mx::array>{softcap(in[0], in[1])};
                                        },
                                        /*shapeless=*/true));
  return compiled;
}

}  // namespace

mx::array gemma4LogitSoftcap(const mx::array& logits, const mx::array& cap) {
  if (cap.dtype() != mx::float32) return softcap(logits, cap);
  auto x = logits;
  // Half-precision logits are widened before the call, so the result comes back as float32.
  if (x.dtype() == mx::float16 || x.dtype() == mx::bfloat16) x = mx::astype(x, mx::float32);
  return compiledSoftcap()({x, cap})[0];
}

}  // namespace VantrelCommon
