#pragma once

#include <mlx/array.h>

#include <functional>
#include <utility>
#include <vector>

#include "nn/Module.h"

namespace nn {

// f(model, arguments) -> outputs; the gradient is that of outputs[0] (a scalar).
using ModuleLossFunction =
    std::function<std::vector<mx::array>(Module& model, const std::vector<mx::array>& arguments)>;
// (model, arguments) -> (outputs, gradients of outputs[0] over model.trainableParameters()).
using ModuleValueAndGradFunction =
    std::function<std::pair<std::vector<mx::array>, ModuleParameters>(
        Module& model, const std::vector<mx::array>& arguments)>;

// Value and gradient of f over the model's trainable parameters. While f runs the model holds
// the traced parameters; afterwards its own arrays are back in place.
ModuleValueAndGradFunction valueAndGrad(ModuleLossFunction f);

}  // namespace nn
