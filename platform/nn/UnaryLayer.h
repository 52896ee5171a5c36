#pragma once

#include <mlx/array.h>

#include "nn/Module.h"

namespace nn {

// A layer of one array in, one array out.
class UnaryLayer : public Module {
 public:
  virtual mx::array operator()(const mx::array& x) = 0;
};

}  // namespace nn
