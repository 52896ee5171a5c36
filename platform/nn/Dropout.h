#pragma once

#include <mlx/array.h>

#include "nn/UnaryLayer.h"

namespace nn {

// While training, zeroes each element with probability p and scales the rest by 1/(1-p);
// otherwise (and for p == 0) the identity.
class Dropout : public UnaryLayer {
 public:
  explicit Dropout(float p = 0.5f);
  mx::array operator()(const mx::array& x) override;

  float p;
};

}  // namespace nn
