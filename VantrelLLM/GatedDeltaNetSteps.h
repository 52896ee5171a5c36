#pragma once

// The steps of a gated DeltaNet linear-attention layer (Qwen3Next, Qwen3.5) between its input
// projections and its gated norm: the causal depthwise convolution of the query, key and value
// channels over the window carried between calls, SiLU, the query and key RMS normalisation
// with the 1/sqrt(Dk) scaling, and the gated delta recurrence (gatedDeltaUpdate). The layers
// differ only in how they project their input into these channels; this part they compute
// alike. The window keeps the activations' type; the recurrent state is always float32.

#include <mlx/array.h>

#include <optional>
#include <string>
#include <utility>

#include "VantrelCommon/cache/ArraysCache.h"

namespace VantrelLLM {

namespace mx = mlx::core;

// Head counts and sizes of one layer: Hk query/key heads of Dk, Hv value heads of Dv (a
// multiple of Hk), a convolution of K taps over 2·Hk·Dk + Hv·Dv channels.
struct GatedDeltaNetShape {
  int numKHeads = 0;       // Hk
  int numVHeads = 0;       // Hv
  int headKDim = 0;        // Dk
  int headVDim = 0;        // Dv
  int convKernelSize = 0;  // K

  int keyDim() const { return numKHeads * headKDim; }
  int valueDim() const { return numVHeads * headVDim; }
  int convDim() const { return 2 * keyDim() + valueDim(); }
};

// Throws ModelFactoryError::invalidConfiguration "<context>: <problem>" unless every count is at
// least 1, Hv is a multiple of Hk, K >= 2 and the convolution channels stay addressable.
void checkGatedDeltaNetShape(const GatedDeltaNetShape& shape, const std::string& context);

// Zeros [B, K − 1, convDim] of dtype: the window of a sequence that has none yet.
mx::array zeroConvolutionWindow(const GatedDeltaNetShape& shape, int batch, mx::Dtype dtype);

// The stored window of a cache (slot 0), or the zero window when the slot is empty.
mx::array convolutionWindowOf(const VantrelCommon::MambaCache* cache,
                              const GatedDeltaNetShape& shape, int batch, mx::Dtype dtype);

// mixed [B, S, C] with its masked positions (mask [B, S], true: a real token) set to zero, so
// that padding enters the convolution as zeros.
mx::array maskedConvolutionInput(const mx::array& mixed, const std::optional<mx::array>& mask);

// The causal depthwise convolution (no bias) of mixed [B, S, C] after window [B, K − 1, C] with
// weight [C, K, 1]: each output position is the sum of its K taps in float32, returned in
// mixed's type, with the new window, a contiguous copy of the last K − 1 inputs.
std::pair<mx::array, mx::array> causalConvolution(const mx::array& window, const mx::array& mixed,
                                                  const mx::array& weight);

// q, k [B, S, Hk, Dk] -> ((1/Dk)·rms_norm(q), (1/sqrt Dk)·rms_norm(k)), rms_norm without weight
// and with epsilon 1e-6, the scales in the type of dtype.
std::pair<mx::array, mx::array> normalizedQueriesAndKeys(const mx::array& q, const mx::array& k,
                                                         mx::Dtype dtype);

struct GatedDeltaNetCoreResult {
  mx::array y;       // [B, S, Hv, Dv] in the activations' type
  mx::array window;  // [B, K − 1, convDim]
  mx::array state;   // [B, Hv, Dv, Dk] float32
};

// From the convolution input mixed [B, S, convDim] (channels q, k, v), the step sizes b and
// decays a [B, S, Hv]: masking, convolution, SiLU, the query and key normalisation and the
// recurrence from state (zeros when absent). mask [B, S] as for gatedDeltaUpdate.
GatedDeltaNetCoreResult gatedDeltaNetCore(const GatedDeltaNetShape& shape, const mx::array& mixed,
                                          const mx::array& b, const mx::array& a,
                                          const mx::array& aLog, const mx::array& dtBias,
                                          const mx::array& convWeight, const mx::array& window,
                                          const std::optional<mx::array>& state,
                                          const std::optional<mx::array>& mask, bool useKernel);

}  // namespace VantrelLLM
