#pragma once

// Fuzz-target helper: the tiny Llama that tiny-lora-llama's adapters were trained for, and a
// forward pass through it. A header, as the folder's support sources go into every target.

#include <mlx/mlx.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "TestPaths.h"
#include "VantrelCommon/load/WeightLoading.h"
#include "VantrelCommon/model/BaseConfiguration.h"
#include "VantrelCommon/model/LanguageModel.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "json/Parse.h"
#include "runtime/Fatal.h"

namespace fuzz_support {

// A fresh model with the folder's weights loaded, in evaluation mode.
inline std::shared_ptr<VantrelCommon::LanguageModel> tinyLoRALlama() {
  static const auto folder =
      std::filesystem::path(kSourceDir) / "VantrelLLM/tests/fixtures/tiny-lora-llama";
  static const auto configuration = json::readFile(folder / "config.json", 1 << 20);
  static const auto creator = [] {
    const auto type = VantrelCommon::BaseConfiguration::fromJSON(configuration).modelType;
    for (const auto& [name, creator] : VantrelLLM::llmModelTypeTable()) {
      if (name == type) return creator;
    }
    runtime::fatal("no creator for the tiny Llama");
  }();
  auto model = creator(configuration);
  VantrelCommon::loadWeights(folder, *model, std::nullopt, std::nullopt,
                             VantrelCommon::WeightFileSelection::automatic);
  model->train(false);
  return model;
}

// Evaluates the logits of a five-token prompt.
inline void forwardPrompt(VantrelCommon::LanguageModel& model) {
  const auto tokens = mlx::core::array({72, 101, 108, 108, 111}, {1, 5}, mlx::core::int32);
  mlx::core::eval(model(tokens, std::nullopt));
}

}  // namespace fuzz_support
