#pragma once

// A model of a registered type with random weights, for benches that need no checkpoint.

#include <mlx/mlx.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "VantrelCommon/model/LanguageModel.h"
#include "VantrelLLM/LLMTypeRegistry.h"

namespace benchsupport {

namespace mx = mlx::core;

// Every parameter normal with deviation 0.02 (seed 7) in bfloat16, those aroundOne(key) picks
// (norm scales, A_log) shifted by one; evaluated, in inference mode.
template <class AroundOne>
std::shared_ptr<VantrelCommon::LanguageModel> randomModel(const std::string& config,
                                                          const std::string& type,
                                                          AroundOne aroundOne) {
  auto model = VantrelLLM::LLMTypeRegistry::shared().createModel(config, type);
  mx::random::seed(7);
  std::vector<std::pair<std::string, mx::array>> updates;
  for (const auto& [key, value] : model->parameters().flattened()) {
    auto v = mx::multiply(mx::random::normal(value.shape()), mx::array(0.02f));
    if (aroundOne(key)) v = mx::add(v, mx::array(1.0f));
    updates.emplace_back(key, mx::astype(v, mx::bfloat16));
  }
  model->update(nn::ModuleParameters::unflattened(updates));
  std::vector<mx::array> values;
  for (const auto& [key, value] : model->parameters().flattened()) values.push_back(value);
  mx::eval(values);
  model->train(false);
  return model;
}

}  // namespace benchsupport
