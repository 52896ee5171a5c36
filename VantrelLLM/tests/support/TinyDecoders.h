#pragma once

// The tiny random decoder folders of tests/fixtures (made by make_tiny_decoders.py): building
// their models through the model-type registry and reading their goldens.

#include <mlx/mlx.h>

#include <filesystem>
#include <memory>
#include <string>

#include "TestPaths.h"
#include "VantrelCommon/load/WeightLoading.h"
#include "VantrelCommon/model/BaseConfiguration.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "json/Parse.h"

namespace llmtest {

using namespace VantrelCommon;

inline std::filesystem::path tinyFolder(const std::string& name) {
  return std::filesystem::path(kSourceDir) / "VantrelLLM/tests/fixtures" / name;
}

inline std::string readText(const std::filesystem::path& file) {
  return json::readFile(file, 1 << 26);
}

// The folder's model with its weights loaded.
inline std::shared_ptr<LanguageModel> loadTinyModel(const std::string& name) {
  const auto folder = tinyFolder(name);
  const auto text = readText(folder / "config.json");
  const auto base = BaseConfiguration::fromJSON(text);
  auto model = VantrelLLM::LLMTypeRegistry::shared().createModel(text, base.modelType);
  loadWeights(folder, *model, std::nullopt, base.perLayerQuantization(),
              WeightFileSelection::automatic);
  model->train(false);
  return model;
}

// A model folder's model with its weights loaded, quantized as its configuration says.
inline std::shared_ptr<LanguageModel> loadModelFolder(const std::filesystem::path& folder) {
  const auto text = readText(folder / "config.json");
  const auto base = BaseConfiguration::fromJSON(text);
  auto model = VantrelLLM::LLMTypeRegistry::shared().createModel(text, base.modelType);
  loadWeights(folder, *model, base.quantization(), base.perLayerQuantization(),
              WeightFileSelection::automatic);
  model->train(false);
  return model;
}

struct Golden {
  mx::array tokens;  // [L] int32
  mx::array logits;  // [L, V] float32
};

inline Golden tinyGolden(const std::string& name) {
  auto [arrays, metadata] =
      mx::load_safetensors((tinyFolder(name) / "golden.safetensors").string());
  return {arrays.at("tokens"), arrays.at("logits")};
}

// The largest absolute difference of two arrays of one shape.
inline float maxAbsDifference(const mx::array& a, const mx::array& b) {
  auto d = mx::max(mx::abs(mx::astype(a, mx::float32) - mx::astype(b, mx::float32)));
  return d.item<float>();
}

}  // namespace llmtest
