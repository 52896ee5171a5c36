#pragma once

// Quantized layers whose biases are all −2^(bits−1)·scale hold signed codes (GGUF's Q8_0, Q5_0
// and Q4_0 convert so): their products read the scales alone and compute those biases, the
// same products from fewer bytes at every step.

#include "nn/Module.h"

namespace VantrelCommon {

// Over every affine quantized linear layer and the products of every quantized embedding of an
// evaluated model (a table's looked-up rows keep its own biases).
void readSignedCodesWithoutBiases(nn::Module& model);

}  // namespace VantrelCommon
