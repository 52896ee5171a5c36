/*
 * Turns a loss over a module into a function that also returns gradients by parameter path. The
 * trainable parameters are flattened into paths and arrays of matching order, differentiated as a
 * plain list, and rebuilt into a tree. The model is changed during the call, so it must not be
 * used elsewhere meanwhile.
 */
#include "nn/ValueAndGrad.h"

#include <mlx/mlx.h>

#include <numeric>
#include <string>

namespace nn {

namespace {

ModuleParameters tree(const std::vector<std::string>& paths, const std::vector<mx::array>& arrays) {
  std::vector<std::pair<std::string, mx::array>> items;
  items.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) items.emplace_back(paths[i], arrays[i]);
  return ModuleParameters::unflattened(items);
}

}  // namespace

ModuleValueAndGradFunction valueAndGrad(ModuleLossFunction f) {
  return [f = std::move(f)](Module& model, const std::vector<mx::array>& arguments)
             -> std::pair<std::vector<mx::array>, ModuleParameters> {
    std::vector<std::string> paths;
    std::vector<mx::array> primals;
    for (auto& [path, a] : model.trainableParameters().flattened()) {
      paths.push_back(path);
      primals.push_back(a);
    }
    // With nothing to differentiate, f runs directly and the gradient tree is empty.
    if (primals.empty()) return {f(model, arguments), ModuleParameters()};

    auto inner = [&](const std::vector<mx::array>& params) {
      model.update(tree(paths, params));
      return f(model, arguments);
    };
    // Lists 0 to n − 1, asking for a gradient for every parameter.
    std::vector<int> argnums(primals.size());
    std::iota(argnums.begin(), argnums.end(), 0);
    std::pair<std::vector<mx::array>, std::vector<mx::array>> result;
    try {
      result = mx::value_and_grad(inner, argnums)(primals);
    } catch (...) {
      // Without this, a throwing f would leave traced arrays in the model.
      model.update(tree(paths, primals));
      throw;
    }
    model.update(tree(paths, primals));
    return {std::move(result.first), tree(paths, result.second)};
  };
}

}  // namespace nn
