#pragma once

// A bench's model loaded from a checkpoint folder it wrote (config.json and model.safetensors),
// as the service loads one.

#include <filesystem>
#include <memory>
#include <optional>

#include "VantrelCommon/load/WeightLoading.h"
#include "VantrelCommon/model/BaseConfiguration.h"
#include "VantrelCommon/model/LanguageModel.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/bench/support/BenchClock.h"
#include "json/Parse.h"

namespace benchsupport {

struct LoadedCheckpoint {
  std::shared_ptr<VantrelCommon::LanguageModel> model;  // in inference mode
  double seconds;  // building the model and loading its weights
};

// `globalQuantization`: the loader gets the configuration's quantization besides its per-layer
// table.
inline LoadedCheckpoint loadCheckpoint(const std::filesystem::path& folder,
                                       bool globalQuantization) {
  const auto text = json::readFile(folder / "config.json", 1 << 20);
  const auto base = VantrelCommon::BaseConfiguration::fromJSON(text);
  const auto start = Clock::now();
  auto model = VantrelLLM::LLMTypeRegistry::shared().createModel(text, base.modelType);
  VantrelCommon::loadWeights(
      folder, *model, globalQuantization ? base.quantization() : std::nullopt,
      base.perLayerQuantization(), VantrelCommon::WeightFileSelection::automatic);
  model->train(false);
  return {model, seconds(start)};
}

}  // namespace benchsupport
