#pragma once

// The passes that turn a rotation-quantized checkpoint's tensors into the names and layouts the
// model's layers take, run between reading the safetensors files and loading the model: the
// AutoAWQ 4-bit layout (packed weights and zero points, [in, out] orientation) becomes the
// affine quantized layout (packed weight, scales and biases, [out, in]); fused in_proj_ba
// projections are split; per-expert tensors are stacked under the switch layer's names; the
// rotations shared by a layer's experts move under the switch GLU's rotation modules. The passes
// only build lazy array operations.

#include <mlx/array.h>

#include "VantrelCommon/model/LanguageModel.h"

namespace VantrelLLM {

namespace mx = mlx::core;

// int32 [R, C] AutoAWQ words -> uint8 [R, 8C] in column order: the value of column 8k + p sits
// in bits 4r … 4r+3 of word k with r = [0, 4, 1, 5, 2, 6, 3, 7][p].
mx::array unpackAWQNibbles(const mx::array& words);

// Integer values [R, C] (C a multiple of 8) -> uint32 [R, C/8], the value of column 8k + p in
// bits 4p … 4p+3 of word k.
mx::array packMLXNibbles(const mx::array& values);

// The element type of the rotation parameters, which the converted scales and biases take: that
// of the first "theta" tensor by name, else of the first "channel_scales" tensor, else float16.
// Throws ParoQuantError when that tensor is not float16, bfloat16 or float32: other types either
// fail the quantized product or cannot be evaluated on this build.
mx::Dtype rotationParameterDType(const VantrelCommon::Weights& weights);

// Rewrites every layer with a ".qweight" tensor to the affine layout; nothing changes without.
void convertAutoAWQWeights(VantrelCommon::Weights& weights);

// Splits each fused "in_proj_ba" tensor into its "in_proj_b" (first half of the rows) and
// "in_proj_a" (second half) parts, unless the layer already has "in_proj_b.weight".
void splitFusedInProjBA(VantrelCommon::Weights& weights);

// "…experts.<i>.<proj>.<kind>" (kind weight, scales or biases) -> "…switch_mlp.<proj>.<kind>"
// stacked along a new first axis, for each kind whose experts 0 … max are all present.
void stackExpertWeights(VantrelCommon::Weights& weights);

// "…experts.<proj>_weight_<param>" -> "…switch_mlp.<proj>_rot.<param>" for the gate_up and down
// rotations; one-axis channel scales become [1, n].
void renameExpertRotations(VantrelCommon::Weights& weights);

}  // namespace VantrelLLM
