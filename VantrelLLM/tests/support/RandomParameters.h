#pragma once

// Test helper: every parameter of a module replaced by seeded normal values times a scale.

#include <mlx/mlx.h>

#include <string>
#include <utility>
#include <vector>

#include "nn/Module.h"

namespace test_support {

inline void randomizeParameters(nn::Module& module, std::uint64_t seed, float scale) {
  namespace mx = mlx::core;
  mx::random::seed(seed);
  std::vector<std::pair<std::string, mx::array>> updates;
  for (const auto& [key, value] : module.parameters().flattened()) {
    updates.emplace_back(key, mx::multiply(mx::random::normal(value.shape()), mx::array(scale)));
  }
  module.update(nn::ModuleParameters::unflattened(updates));
}

}  // namespace test_support
