/*
 * Turns a layer's projected channels, together with the window and state carried from the previous
 * call, into its output and the window and state for the next one. checkGatedDeltaNetShape belongs
 * first: the shape's own int products and the reshapes below rely on the ranges it enforces.
 * gatedDeltaNetCore then chains masking, convolution, SiLU, the split into queries, keys and
 * values, normalisation and the recurrence. Nothing here writes to a cache, so the caller has to
 * store the returned window and state.
 */
#include "VantrelLLM/GatedDeltaNetSteps.h"

#include <mlx/mlx.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "VantrelCommon/kernels/GatedDelta.h"
#include "VantrelCommon/kernels/ShortConvolution.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelLLM/LastAxisSlice.h"
#include "nn/Activations.h"

namespace VantrelLLM {

void checkGatedDeltaNetShape(const GatedDeltaNetShape& s, const std::string& context) {
  auto refuse = [&context](const std::string& problem) {
    throw VantrelCommon::ModelFactoryError::invalidConfiguration(context + ": " + problem);
  };
  auto atLeastOne = [&refuse](int value, const char* key) {
    if (value < 1) refuse(std::string(key) + " must be at least 1, got " + std::to_string(value));
  };
  atLeastOne(s.numKHeads, "linear_num_key_heads");
  atLeastOne(s.numVHeads, "linear_num_value_heads");
  atLeastOne(s.headKDim, "linear_key_head_dim");
  atLeastOne(s.headVDim, "linear_value_head_dim");
  // The counts are checked first because a zero numKHeads would make this remainder a division by
  // zero.
  if (s.numVHeads % s.numKHeads != 0) {
    refuse("linear_num_value_heads (" + std::to_string(s.numVHeads) +
           ") must be a multiple of linear_num_key_heads (" + std::to_string(s.numKHeads) + ")");
  }
  // The single-token convolution reads the oldest window position, so the window is never empty.
  if (s.convKernelSize < 2 || s.convKernelSize > 4096) {
    refuse("linear_conv_kernel_dim must be between 2 and 4096, got " +
           std::to_string(s.convKernelSize));
  }
  // Widening the first operand makes the product 64-bit, so two large ints cannot wrap before the
  // comparison with the limit.
  const std::int64_t keyDim = std::int64_t{s.numKHeads} * s.headKDim;
  const std::int64_t valueDim = std::int64_t{s.numVHeads} * s.headVDim;
  const std::int64_t state = std::int64_t{s.numVHeads} * s.headVDim * s.headKDim;
  constexpr std::int64_t limit = std::int64_t{1} << 30;
  // The limit of 2^30 keeps convDim() within an int. For example, 16 key heads of 128 and 32 value
  // heads of 128 give keyDim 2048, valueDim 4096 and a channel sum of 12288.
  if (keyDim > limit || valueDim > limit || 2 * keyDim + 2 * valueDim > limit || state > limit)
    refuse("the linear attention heads are too large");
}

mx::array zeroConvolutionWindow(const GatedDeltaNetShape& shape, int batch, mx::Dtype dtype) {
  // With a kernel of 4 the window holds 3 positions, just enough for the first token to see a full
  // set of taps.
  return mx::zeros({batch, shape.convKernelSize - 1, shape.convDim()}, dtype);
}

mx::array convolutionWindowOf(const VantrelCommon::MambaCache* cache,
                              const GatedDeltaNetShape& shape, int batch, mx::Dtype dtype) {
  // A null cache and an empty slot both lead to zeros. A stored window is returned as it is: batch
  // and dtype shape only the zero window.
  if (cache) {
    if (const auto& stored = (*cache)[0]) return *stored;
  }
  return zeroConvolutionWindow(shape, batch, dtype);
}

mx::array maskedConvolutionInput(const mx::array& mixed, const std::optional<mx::array>& mask) {
  if (!mask) return mixed;
  // The mask becomes [B, S, 1] and broadcasts over the channels, so a padded position loses all of
  // them at once.
  return mx::where(mx::expand_dims(*mask, -1), mixed, mx::zeros_like(mixed));
}

std::pair<mx::array, mx::array> causalConvolution(const mx::array& window, const mx::array& mixed,
                                                  const mx::array& weight) {
  // The window must be in the input's type, or the stored copy would change type per call.
  const auto w = window.dtype() == mixed.dtype() ? window : mx::astype(window, mixed.dtype());
  return VantrelCommon::shortConvolution(w, mixed, weight, std::nullopt);
}

std::pair<mx::array, mx::array> normalizedQueriesAndKeys(const mx::array& q, const mx::array& k,
                                                         mx::Dtype dtype) {
  const int dk = q.shape(-1);
  const float s = 1.0f / std::sqrt(static_cast<float>(dk));
  // For Dk = 64, s is 0.125, so queries are scaled by 0.015625 and keys by 0.125. RMS
  // normalisation leaves a vector of length about 8, which makes keys about unit length and
  // queries about 1/8. The scales are cast because a float32 array would promote half-precision
  // activations.
  const auto qScale = mx::astype(mx::array(s * s), dtype);
  const auto kScale = mx::astype(mx::array(s), dtype);
  auto qn = mx::multiply(qScale, mx::fast::rms_norm(q, std::nullopt, 1e-6f));
  auto kn = mx::multiply(kScale, mx::fast::rms_norm(k, std::nullopt, 1e-6f));
  return {qn, kn};
}

GatedDeltaNetCoreResult gatedDeltaNetCore(const GatedDeltaNetShape& shape, const mx::array& mixed,
                                          const mx::array& b, const mx::array& a,
                                          const mx::array& aLog, const mx::array& dtBias,
                                          const mx::array& convWeight, const mx::array& window,
                                          const std::optional<mx::array>& state,
                                          const std::optional<mx::array>& mask, bool useKernel) {
  const int B = mixed.shape(0), S = mixed.shape(1);
  const int keyDim = shape.keyDim();
  auto [conv, nextWindow] =
      causalConvolution(window, maskedConvolutionInput(mixed, mask), convWeight);
  conv = nn::silu(conv);
  // The channels lie in the order q, k, v. With 2 key heads of 4 and 4 value heads of 4, q takes 0
  // to 8, k takes 8 to 16 and v takes 16 to 32.
  auto q = mx::reshape(lastAxisSlice(conv, 0, keyDim), {B, S, shape.numKHeads, shape.headKDim});
  auto k =
      mx::reshape(lastAxisSlice(conv, keyDim, 2 * keyDim), {B, S, shape.numKHeads, shape.headKDim});
  auto v = mx::reshape(lastAxisSlice(conv, 2 * keyDim, shape.convDim()),
                       {B, S, shape.numVHeads, shape.headVDim});
  auto [qn, kn] = normalizedQueriesAndKeys(q, k, mixed.dtype());
  // a goes before b here, the reverse of this function's own parameters; both have the same type,
  // so the compiler would not notice a swap.
  auto [y, nextState] =
      VantrelCommon::gatedDeltaUpdate(qn, kn, v, a, b, aLog, dtBias, state, mask, useKernel);
  return {y, nextWindow, nextState};
}

}  // namespace VantrelLLM
