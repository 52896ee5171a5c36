#pragma once

// Every layer of the set, for files that use many of them.

#include "nn/Activations.h"
#include "nn/Convolution.h"
#include "nn/Dropout.h"
#include "nn/Embedding.h"
#include "nn/Linear.h"
#include "nn/Losses.h"
#include "nn/Module.h"
#include "nn/Normalization.h"
#include "nn/Optimizers.h"
#include "nn/Quantized.h"
#include "nn/QuantizedEmbedding.h"
#include "nn/QuantizedLinear.h"
#include "nn/RoPE.h"
#include "nn/UnaryLayer.h"
#include "nn/ValueAndGrad.h"
