#pragma once

// The arrays the rotation kernel reads, derived from a rotation's three parameters, and the
// interface of the modules that derive them.

#include <mlx/array.h>

#include <vector>

namespace VantrelLLM {

namespace mx = mlx::core;

struct RotationDerivedState {
  mx::array cosTheta;     // [K, D/2] theta's type
  mx::array sinTheta;     // [K, D/2] theta's type
  mx::array packedPairs;  // [K, D/2] int32: first channel | second channel << 16
  mx::array scalesFlat;   // [D] the channel scales' type
};

// Every slot pairs channel 0 with itself at angle 0 and every scale is one: the kernel then
// returns its input unchanged.
RotationDerivedState identityRotationState(int dims, int krot);

// A [K, D] integer pairs array (group g's slot p at entries g·G + 2p and g·G + 2p + 1 of each
// row) as the [K, D/2] int32 words of the derived state; lazy.
mx::array packRotationPairs(const mx::array& pairs, int groupSize);

// A module whose rotation state is derived from its parameters. The loader calls
// prepareDerivedRotationState() after loading them (and after every later change) and evaluates
// what it returns; until then the module applies its previous state.
class RotationStatePreparing {
 public:
  virtual ~RotationStatePreparing() = default;
  // [cosTheta, sinTheta, packedPairs, scalesFlat], lazy, after storing them.
  virtual std::vector<mx::array> prepareDerivedRotationState() = 0;
};

}  // namespace VantrelLLM
