/*
 * Supplies the two input hooks of the base expert MLP with one rotation each, sized by the expert
 * input width and by the hidden width.
 */
#include "VantrelLLM/paroquant/RotateSwitchGLU.h"

namespace VantrelLLM {

RotateSwitchGLU::RotateSwitchGLU(int inputDims, int hiddenDims, int numExperts, int groupSize,
                                 int krot, bool bias)
    : VantrelCommon::SwitchGLU(inputDims, hiddenDims, numExperts, bias),
      gateUpRot(std::make_shared<PairwiseRotation>(inputDims, groupSize, krot)),
      downRot(std::make_shared<PairwiseRotation>(hiddenDims, groupSize, krot)) {
  // Both names are the "<proj>_rot" prefixes that renameExpertRotations() gives the checkpoint's
  // rotation tensors, so the two places must change together.
  registerModule("gate_up_rot", gateUpRot);
  registerModule("down_rot", downRot);
}

mx::array RotateSwitchGLU::prepareGateUpInput(const mx::array& x) {
  return gateUpRot->rotate(x);
}

mx::array RotateSwitchGLU::prepareDownInput(const mx::array& x) {
  return downRot->rotate(x);
}

}  // namespace VantrelLLM
