/*
 * Draws a uniform random kernel from the fan-in and applies it with the framework's convolution.
 * The bias is added as a separate step and lines up with the output channels because they are the
 * last axis.
 */
#include "nn/Convolution.h"

#include <mlx/mlx.h>

#include <cmath>

#include "nn/RandomKey.h"

namespace nn {

Conv1d::Conv1d(int inputChannels, int outputChannels, int kernelSize, int stride, int padding,
               int dilation, int groups, bool hasBias)
    : weight(mx::array(0.0f)),
      stride(stride),
      padding(padding),
      dilation(dilation),
      groups(groups) {
  const float scale = std::sqrt(1.0f / static_cast<float>(inputChannels * kernelSize));
  weight = mx::random::uniform(-scale, scale, {outputChannels, kernelSize, inputChannels / groups},
                               mx::float32, nextRandomKey());
  // An absent bias is still registered, as an empty slot that parameter listings pass over.
  if (hasBias) bias = mx::zeros({outputChannels});
  registerParameter("weight", weight);
  registerParameter("bias", bias);
}

mx::array Conv1d::operator()(const mx::array& x) {
  auto y = mx::conv1d(x, weight, stride, padding, dilation, groups);
  if (bias) y = mx::add(y, *bias);
  return y;
}

}  // namespace nn
