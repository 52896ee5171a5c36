#pragma once

#include <mlx/array.h>

#include <optional>

#include "nn/UnaryLayer.h"

namespace nn {

// One-dimensional convolution over input [N, L, inputChannels] -> [N, L', outputChannels].
// "weight" [outputChannels, kernelSize, inputChannels / groups], optional "bias"
// [outputChannels]. groups == inputChannels == outputChannels is the depthwise form.
class Conv1d : public UnaryLayer {
 public:
  Conv1d(int inputChannels, int outputChannels, int kernelSize, int stride = 1, int padding = 0,
         int dilation = 1, int groups = 1, bool bias = true);
  mx::array operator()(const mx::array& x) override;

  mx::array weight;               // [out, kernel, in/groups]
  std::optional<mx::array> bias;  // [out]
  int stride;
  int padding;
  int dilation;
  int groups;
};

}  // namespace nn
