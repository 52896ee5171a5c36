/*
 * Keeps the learned rotation parameters and the state derived from them. After loading parameters,
 * prepareDerivedRotationState() must run before rotate(), which otherwise applies the identity
 * state set at construction.
 */
#include "VantrelLLM/paroquant/PairwiseRotation.h"

#include <mlx/ops.h>

#include "VantrelLLM/paroquant/RotationGeometry.h"
#include "VantrelLLM/paroquant/RotationKernel.h"

namespace VantrelLLM {

// The comma operator runs the geometry check before theta, the first member declared, is
// allocated, so bad sizes never reach the array calls.
PairwiseRotation::PairwiseRotation(int dims, int groupSize, int krot)
    : theta((requireRotationGeometry(dims, groupSize, krot), mx::zeros({krot, dims / 2}))),
      pairs(mx::zeros({krot, dims}, mx::int16)),
      channelScales(mx::ones({1, dims})),
      groupSize(groupSize),
      rotation_(identityRotationState(dims, krot)) {
  registerParameter("theta", theta);
  registerParameter("pairs", pairs);
  registerParameter("channel_scales", channelScales);
  freeze();
}

std::vector<mx::array> PairwiseRotation::prepareDerivedRotationState() {
  rotation_ = {mx::cos(theta), mx::sin(theta), packRotationPairs(pairs, groupSize),
               mx::reshape(channelScales, {-1})};
  return {rotation_.cosTheta, rotation_.sinTheta, rotation_.packedPairs, rotation_.scalesFlat};
}

mx::array PairwiseRotation::rotate(const mx::array& x) const {
  return rotateLastAxis(x, rotation_, groupSize, theta.shape(0));
}

}  // namespace VantrelLLM
