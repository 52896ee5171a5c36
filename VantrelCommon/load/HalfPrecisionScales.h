#pragma once

// The products of quantized layers whose float32 scales and biases are all exact in half
// precision read them in half precision: half the bytes of those arrays at every step, the same
// products. GGUF conversions store the token table's scales in float32 so that its looked-up
// rows come out in float32; its tied head then takes a half-precision copy and the rows keep
// the float32 arrays.

#include "nn/Module.h"

namespace VantrelCommon {

// Over every quantized linear layer and quantized embedding of an evaluated model.
void readExactScalesInHalfPrecision(nn::Module& model);

}  // namespace VantrelCommon
